#pragma once
// The body of quillo-native-host, the program the browser starts for the companion extension.
// It reads the extension's request frames from standard input, checks each, relays it over the
// bridge socket to quillo-desktop (starting the application when nobody listens) and writes
// exactly one reply frame per well-framed request to standard output. Diagnostics go to
// standard error as lines that start with "quillo-native-host: "; they carry error texts only,
// never a request body (requests carry cookies).
//
// Everything runs on the calling thread, one request after another. The outside world comes in
// through HostDeps, so the loop runs in tests on fake streams, a fake exchange and a fake clock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "bridge/frame.h"
#include "bridge/pipe_client.h"
#include "bridge/request.h"
#include "bridge/response.h"
#include "platform/io_error.h"

namespace quillo::native_host {

inline constexpr std::string_view DESKTOP_PROGRAM = "quillo-desktop";
inline constexpr std::string_view BACKGROUND_ARG = "--background";
inline constexpr std::string_view DIAGNOSTIC_PREFIX = "quillo-native-host: ";
// After a start, the wait before each new try...
inline constexpr std::chrono::milliseconds RETRY_WAIT{250};
// ...and the last whole second after the start at which NotRunning is tried again.
inline constexpr std::chrono::seconds START_PATIENCE{14};

struct HostDeps {
    bridge::ByteReader* input = nullptr;
    bridge::ByteWriter* output = nullptr;
    // One diagnostic line without the prefix and the line end.
    std::function<void(std::string_view)> diagnose;
    // One exchange with the application (a new connection each time).
    std::function<bridge::PipeResult(const bridge::Request&)> exchange;
    // Starts the application.
    std::function<platform::IoResult<void>()> start_desktop;
    const base::Clock* clock = &base::system_clock();
    // The wait before a retry; when empty, a timed wait on `clock`.
    std::function<void(std::chrono::nanoseconds)> pause;
};

// Until standard input ends, a frame cannot be read or a reply cannot be written.
void host_main_loop(const HostDeps& deps);
// The program: its own folder's quillo-desktop, real standard streams, stderr diagnostics.
void host_main_loop();

// The reply to the browser for the outcome of an exchange. An Untrusted outcome is also
// reported through `diagnose`.
[[nodiscard]] bridge::Response bridge_error_response(
    const bridge::PipeResult& result, const bridge::Request& request,
    const std::function<void(std::string_view)>& diagnose);

// Starts the application at `path` with "--background", detached from the host and holding
// none of the host's descriptors (the browser's pipes above all).
[[nodiscard]] platform::IoResult<void> start_desktop_app(const std::filesystem::path& path);
[[nodiscard]] platform::IoResult<void> spawn_desktop(const std::filesystem::path& path);

}  // namespace quillo::native_host
