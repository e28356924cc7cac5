#pragma once
// How the video tools run yt-dlp and read what it writes: every run gets our environment with
// PYTHONIOENCODING=utf-8 on top, and its output is taken one line at a time.
//
// No run reads a configuration file. yt-dlp otherwise obeys a "yt-dlp.conf" in the -P folder
// (or, without -P, in its working folder), and such a file can run any command (--exec). The
// -P folder of a video is a folder in the user's download folder, where a web server can place
// files through ordinary downloads. So every run gets --ignore-config and runs in the
// tools folder, which only this program writes.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"

namespace quillo::desktop::media {

// The command of one yt-dlp run in `tools_folder`: the program, argv[0] the program's path,
// "--ignore-config", then `args`. The run, and the FFmpeg it starts, end with this program.
platform::ChildCommand tool_command(const std::filesystem::path& tools_folder,
                                    const std::filesystem::path& program,
                                    std::vector<std::string> args);

// Cuts a byte stream into lines, the line end (LF or CR LF) removed; bytes after the last LF
// are one more line at the end. The stream is meant to be UTF-8: the first line that is not
// breaks it, like a failed read, and from then on everything is dropped, so the writer is
// still drained but nothing more is handed on.
//
// A line is handed on with at most max_line_bytes of its start (cut where a character begins);
// the rest of it is dropped as it arrives. A tool that writes without line breaks thus costs
// bounded memory, and each byte is looked at once however small the pieces it comes in.
class LineReader {
  public:
    using LineHandler = std::function<void(std::string_view line)>;
    // Far above any marker or error line the tools print (a title, a path, a message).
    static constexpr std::size_t max_line_bytes = 1 << 20;

    explicit LineReader(LineHandler on_line) : on_line_(std::move(on_line)) {}

    void feed(std::string_view bytes);
    // At the end of the stream.
    void finish();
    bool broken() const { return broken_; }

  private:
    void emit(std::string_view line);

    LineHandler on_line_;
    // The start of the line under way, at most max_line_bytes long.
    std::string pending_;
    // The line under way has outgrown the cap: its bytes are dropped until its end.
    bool overlong_ = false;
    bool broken_ = false;
};

}  // namespace quillo::desktop::media
