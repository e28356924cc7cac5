#pragma once
// The native host's side of the bridge socket: one connection per request. Connect, make sure
// the process that listens is our user running the allowed program, and only then send the
// request frame and read the reply frame.
//
// Runs on the caller's thread; every wait (the busy retry, each read and write) ends at the
// call's deadline or on its stop token.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "bridge/frame.h"
#include "bridge/request.h"
#include "bridge/response.h"
#include "platform/fd_wait.h"

namespace quillo::bridge {

// What the host must do about a failed exchange: start the application (NotRunning), refuse
// (Untrusted), or report the failure (PipeIo).
struct BridgeError {
    enum class Kind { NotRunning, Untrusted, PipeIo };
    Kind kind = Kind::PipeIo;
    IoError io;  // only for PipeIo

    static BridgeError not_running() { return {Kind::NotRunning, {}}; }
    static BridgeError untrusted() { return {Kind::Untrusted, {}}; }
    static BridgeError pipe_io(IoError error) { return {Kind::PipeIo, std::move(error)}; }

    // "Brastow Downloader is not running", "the bridge endpoint is not Brastow Downloader",
    // or "bridge error: " and the I/O error's text.
    [[nodiscard]] std::string text() const;
    friend bool operator==(const BridgeError&, const BridgeError&) = default;
};

using PipeResult = std::expected<Response, BridgeError>;

inline constexpr std::chrono::milliseconds PIPE_BUSY_RETRY{20};
// How often a listener that an update is replacing is looked at again until it makes way.
inline constexpr std::chrono::milliseconds PIPE_HAND_OVER_RETRY{100};
inline constexpr std::chrono::seconds PIPE_REQUEST_TIMEOUT{40};

// Whether process `pid` runs one of the `allowed` program files (compared byte for byte).
[[nodiscard]] bool verify_pipe_server(pid_t pid, std::span<const std::filesystem::path> allowed);

// One exchange with the server of the socket at `socket`. No socket, or a socket file that
// nobody listens on (left by an application that died), is NotRunning; a full listen queue is
// retried every 20 ms until the deadline. A listener that runs the allowed program from the
// staging folder of an update (peer_check.h) is our application while the update hands over:
// it is sent nothing, and looked at again every 100 ms until it has made way or the deadline.
[[nodiscard]] PipeResult pipe_request_at(const std::filesystem::path& socket,
                                         std::span<const std::filesystem::path> allowed,
                                         const Request& request, const platform::IoWait& wait);

// The same for the socket named `pipe_name` (bridge_pipe_name) in the user's socket folder.
[[nodiscard]] PipeResult pipe_request(const std::string& pipe_name,
                                      std::span<const std::filesystem::path> allowed,
                                      const Request& request, const platform::IoWait& wait = {});

// pipe_request with a deadline `limit` from now on `clock`; at the deadline the connection is
// given up and the result is PipeIo with a bare "timed out".
[[nodiscard]] PipeResult pipe_request_with_timeout(std::chrono::nanoseconds limit,
                                                   const std::string& pipe_name,
                                                   std::span<const std::filesystem::path> allowed,
                                                   const Request& request,
                                                   const base::Clock& clock = base::system_clock(),
                                                   std::stop_token stop = {});

}  // namespace quillo::bridge
