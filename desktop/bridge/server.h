#pragma once
// The application's end of the browser bridge: the per-user socket that quillo-native-host
// connects to. One server per user: the socket's exclusive lock file says who serves, so a
// second copy of the application stops at once and leaves the first one's socket alone. Every
// client is checked before a byte of it is read (our own user, running exactly the
// quillo-native-host beside our program); a stranger is closed unanswered. Each admitted
// connection is served on a thread of its own, so a slow or silent client holds only itself.
//
// THREADS. serve_bridge_pipe blocks its caller (the set-up starts it on a thread of its own)
// until `stop` is requested or the server fails. It owns the connection threads: when it
// returns, every one of them has ended and been joined; a failure lets the running ones finish
// their clients first, and `stop` ends them too.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "desktop/bridge/bridge_context.h"
#include "platform/io_error.h"

namespace quillo::desktop::bridge {

inline constexpr std::string_view SERVER_STOPPED_PREFIX = "browser bridge stopped: ";

struct ServeOptions {
    // The one program admitted as a client; none means the host is missing and nothing is
    // served. Empty: native_host_path().
    std::function<std::optional<std::filesystem::path>()> host_program;
    // Where the socket lives. Empty: bridge_pipe_name() in the user's socket folder.
    std::optional<std::filesystem::path> socket_path;
    // Receives the one line (without its end) written when the server fails. Empty: standard
    // error.
    std::function<void(std::string_view)> diagnose;
};

// Serves until `stop`. Ends quietly, with success, when the host program is missing and when
// stopped; on a failure (the socket's folder, another server holding the socket, a failed
// wait for clients) it writes "browser bridge stopped: " and the error's text, and returns
// the error.
[[nodiscard]] std::expected<void, platform::IoError> serve_bridge_pipe(BridgeContext context,
                                                                       const ServeOptions& options,
                                                                       std::stop_token stop);

}  // namespace quillo::desktop::bridge
