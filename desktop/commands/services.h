#pragma once
// The services of the program that some commands reach besides the manager: each one an
// interface that the shell implements at start and tests replace. A command whose service is
// not installed answers "unavailable" instead of pretending to succeed.
//
// THREADS. Commands call these from the command pool's threads, several at once: every
// implementation must be safe to call from any thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/commands/command_error.h"
#include "platform/known_folders.h"

namespace quillo::desktop::commands {

// Where the program's own folders and the user's folders are.
class PathResolver {
  public:
    virtual ~PathResolver() = default;
    // The user's Downloads folder; none when the system cannot name one. Creates nothing.
    virtual std::optional<std::filesystem::path> downloads_folder() const = 0;
    // The folder of the program's shipped resources: the folder of its executable.
    virtual std::expected<std::filesystem::path, std::string> resource_folder() const = 0;
};

// The XDG rules over the given environment, and the running program's own folder.
[[nodiscard]] std::shared_ptr<const PathResolver> system_path_resolver(
    platform::EnvLookup env = platform::process_environment());

// Opening what the user asked for in the programs of the desktop; failures carry the system's
// text, which the page shows.
class Opener {
  public:
    virtual ~Opener() = default;
    // The file with the program associated with it; a folder in the file manager.
    virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
    // The file's folder, with the file selected where the file manager can do so.
    virtual std::expected<void, std::string> reveal_path(const std::filesystem::path& path) = 0;
};

// Starting the program with the user's session (with "--background").
class Autostart {
  public:
    virtual ~Autostart() = default;
    virtual std::expected<void, std::string> set_enabled(bool enabled) = 0;
};

// The link the clipboard watcher noticed last.
class ClipboardStore {
  public:
    virtual ~ClipboardStore() = default;
    // The recent link, handed out at most once; none when there is none or it is too old.
    virtual std::optional<std::string> take_recent_link() = 0;
};

// One manual update check: the status sentence, or a failure with code "update". It may not
// return at all when an update is installed and the program restarts.
using UpdateCheck = std::function<std::expected<std::string, CommandError>()>;

}  // namespace quillo::desktop::commands
