#pragma once
// Handing files and folders to the user's desktop: a file to the program the desktop associates
// with its type (as a double-click in the file manager would), a folder to the file manager,
// and a file shown selected in its folder. The real opener is platform/gio/gio_opener.h;
// RecordingOpener stands in for it in tests.
//
// Paths are handed on as their bytes, never as display text and never through a shell. A
// failure carries the system's own description, which is meant to be shown to the user.
//
// THREADS. Every opener may be called from any thread, several calls at once. A call returns
// once the desktop has taken the request; it never waits for the opened program. Its wait for
// the desktop ends when `stop` is requested (the call then fails).

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillo::platform {

using OpenResult = std::expected<void, std::string>;

class Opener {
  public:
    virtual ~Opener() = default;
    // A file with its associated program; a folder in the file manager.
    [[nodiscard]] virtual OpenResult open_path(const std::filesystem::path& path,
                                               std::stop_token stop) = 0;
    // The folder that holds `path`, with `path` selected where the file manager can do that,
    // else the folder alone.
    [[nodiscard]] virtual OpenResult reveal_path(const std::filesystem::path& path,
                                                 std::stop_token stop) = 0;
};

// Remembers every call and answers as a test scripted it: success unless a failure text is set
// for that kind of call.
class RecordingOpener final : public Opener {
  public:
    enum class Action { Open, Reveal };
    struct Call {
        Action action;
        std::filesystem::path path;
        friend bool operator==(const Call&, const Call&) = default;
    };

    OpenResult open_path(const std::filesystem::path& path, std::stop_token stop) override;
    OpenResult reveal_path(const std::filesystem::path& path, std::stop_token stop) override;

    // Every later call of `action` fails with `message` (recorded all the same); none makes
    // them succeed again.
    void fail(Action action, std::optional<std::string> message);
    // The calls so far, oldest first.
    std::vector<Call> calls() const;

  private:
    OpenResult record(Action action, const std::filesystem::path& path);

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::optional<std::string> open_failure_;
    std::optional<std::string> reveal_failure_;
};

}  // namespace quillo::platform
