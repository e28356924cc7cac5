#pragma once
// How the video tools run yt-dlp and read what it writes: every run gets our environment with
// PYTHONIOENCODING=utf-8 on top, and its output is taken one line at a time.
//
// No run reads a configuration file. yt-dlp otherwise obeys a "yt-dlp.conf" in the -P folder
// (or, without -P, in its working folder), and such a file can run any command (--exec). The
// -P folder of a video is the user's download folder, where a web server can place a file of
// that name through an ordinary download. So every run gets --ignore-config and runs in the
// tools folder, which only this program writes.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"

namespace quillo::desktop::media {

// The command of one yt-dlp run in `tools_folder`: the program, argv[0] the program's path,
// "--ignore-config", then `args`.
platform::ChildCommand tool_command(const std::filesystem::path& tools_folder,
                                    const std::filesystem::path& program,
                                    std::vector<std::string> args);

// Cuts a byte stream into lines, the line end (LF or CR LF) removed; bytes after the last LF
// are one more line at the end. The stream is meant to be UTF-8: the first line that is not
// breaks it, like a failed read, and from then on everything is dropped, so the writer is
// still drained but nothing more is handed on.
class LineReader {
  public:
    using LineHandler = std::function<void(std::string_view line)>;
    explicit LineReader(LineHandler on_line) : on_line_(std::move(on_line)) {}

    void feed(std::string_view bytes);
    // At the end of the stream.
    void finish();
    bool broken() const { return broken_; }

  private:
    void emit(std::string_view line);

    LineHandler on_line_;
    std::string pending_;
    bool broken_ = false;
};

}  // namespace quillo::desktop::media
