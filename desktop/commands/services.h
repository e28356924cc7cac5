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
#include <stop_token>
#include <string>

#include "desktop/app/clipboard_link.h"
#include "desktop/commands/command_error.h"
#include "platform/autostart.h"
#include "platform/known_folders.h"
#include "platform/opener.h"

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

// Opening files and folders in the desktop's programs, and starting the program at login: the
// platform's own interfaces (platform/opener.h, platform/autostart.h), with recording doubles
// for tests. The link last copied is the shell's store (desktop/app/clipboard_link.h).
using Opener = platform::Opener;
using Autostart = platform::Autostart;
using ClipboardStore = ClipboardLinkStore;

// One manual update check, run to its end on the calling thread: the status sentence, a failure
// (code "update"), or none when an update was installed and the program is being restarted in
// this one's place (the page goes away with it). The shell wraps its one update checker.
using UpdateCheck =
    std::function<std::expected<std::optional<std::string>, CommandError>(std::stop_token)>;

}  // namespace quillo::desktop::commands
