#pragma once
// A tools folder whose yt-dlp is a small shell script written by the test: it logs its
// arguments (NUL-separated), its working folder, the encoding variable, and the cookie file it
// was given (its mode and content), then runs the test's own script with `dest` (the -P folder) and `here`
// (the tools folder) set. FFmpeg is an empty stand-in file.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "desktop/media/media.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::media::testing {

class FakeTool {
  public:
    explicit FakeTool(const base::Clock& clock = base::system_clock())
        : media_(new_media_state(box_.path(), clock)) {
        const std::filesystem::path program = box_.write_file("tools/yt-dlp", R"(#!/bin/sh
here=$(dirname "$0")
for a in "$@"; do printf '%s\0' "$a"; done > "$here/args.log.tmp"
mv "$here/args.log.tmp" "$here/args.log"
printf '%s' "$PYTHONIOENCODING" > "$here/encoding.log"
pwd > "$here/folder.log"
dest=""; cookies=""; prev=""
for a in "$@"; do
  [ "$prev" = "-P" ] && dest="$a"
  [ "$prev" = "--cookies" ] && cookies="$a"
  prev="$a"
done
if [ -n "$cookies" ]; then
  stat -c %a "$cookies" > "$here/cookie-mode.log"
  cat "$cookies" > "$here/cookie-content.log"
fi
. "$here/behaviour.sh"
)");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        box_.write_file("tools/ffmpeg/ffmpeg", "");
        behave("exit 0\n");
    }

    // The rest of the fake's run (shell commands; `exit N` chooses its code).
    void behave(const std::string& script) { box_.write_file("tools/behaviour.sh", script); }

    std::shared_ptr<Media> media() const { return media_; }
    const test::Sandbox& box() const { return box_; }
    std::filesystem::path tools() const { return box_ / "tools"; }
    std::filesystem::path downloads() const {
        std::filesystem::create_directories(box_ / "downloads");
        return box_ / "downloads";
    }

    bool ran() const { return std::filesystem::exists(tools() / "args.log"); }
    // The arguments after the program, as the fake received them.
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        std::istringstream in(read("args.log"));
        for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
        return out;
    }
    std::string read(const std::string& log) const {
        std::ifstream in(tools() / log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Files left in the cookie folder.
    std::size_t cookie_files() const {
        std::size_t count = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(tools() / ".tmp", ec)) {
            count += entry.path().filename().string().starts_with("cookies-") ? 1 : 0;
        }
        return count;
    }

  private:
    test::Sandbox box_;
    std::shared_ptr<Media> media_;
};

// Gone, or a zombie waiting for its new parent to collect it.
inline bool process_ended(const std::string& pid_text) {
    std::ifstream stat("/proc/" + pid_text + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace quillo::desktop::media::testing
