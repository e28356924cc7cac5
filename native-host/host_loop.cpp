/*
 * Runs the native-messaging host. It reads framed requests from standard input, parses and
 * validates each one, relays it over a pipe to the desktop application, and writes one framed
 * reply per request to standard output. If the application is not listening, relay starts it once
 * and retries every RETRY_WAIT until it answers or START_PATIENCE has passed. All I/O, the clock,
 * starting and pausing go through HostDeps; the no-argument host_main_loop builds the real ones.
 */
#include "native-host/host_loop.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bridge/pipe_name.h"
#include "bridge/validation.h"
#include "platform/process.h"
#include "runtime/timed_wait.h"

namespace quillo::native_host {
namespace {

using bridge::Response;

// The reply carries the request's id, so the browser can match it to the request.
Response own_error(const bridge::Request& request, std::string_view code,
                   std::string_view message) {
    return bridge::error_response_from_str(bridge::request_id_of(request), code, message);
}

// The outcome of relaying one valid request, starting the application when nobody listens.
Response relay(const HostDeps& deps, const bridge::Request& request) {
    bridge::PipeResult result = deps.exchange(request);
    // Only NotRunning leads to a start; every other result goes straight to the mapping below.
    if (!result && result.error().kind == bridge::BridgeError::Kind::NotRunning) {
        if (auto started = deps.start_desktop(); !started) {
            deps.diagnose("cannot start Brastow Downloader: " +
                          platform::to_string(started.error()));
            // If the start fails, the host answers not_installed without retrying.
            return own_error(request, bridge::codes::not_installed,
                             bridge::messages::not_installed);
        }
        const base::Clock& clock = *deps.clock;
        const auto started_at = clock.steady_now();
        for (;;) {
            // An injected pause takes the place of sleeping on the clock.
            if (deps.pause) {
                deps.pause(RETRY_WAIT);
            } else {
                runtime::sleep_until(clock, {},
                                     runtime::deadline_after(clock.steady_now(), RETRY_WAIT));
            }
            result = deps.exchange(request);
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - started_at);
            const bool not_running =
                !result && result.error().kind == bridge::BridgeError::Kind::NotRunning;
            // The loop ends at the first result that is not NotRunning, or once too much time has
            // passed. duration_cast truncates, so with a patience of 10 s, an elapsed 10.9 s still
            // counts as 10 and is retried.
            if (!not_running || elapsed > START_PATIENCE) {
                break;
            }
        }
    }
    // The last result, success or failure, is mapped here.
    return bridge_error_response(result, request, deps.diagnose);
}

Response reply_to(const HostDeps& deps, const std::string& body) {
    auto request = bridge::parse_request(body);
    if (!request) {
        // Text that cannot be parsed yields no request id, so the error reply carries none.
        return bridge::error_response_from_str(std::nullopt, bridge::codes::invalid_message,
                                               request.error().message);
    }
    if (auto valid = bridge::validate_bridge_request(*request); !valid) {
        return own_error(*request, bridge::codes::invalid_message, valid.error());
    }
    return relay(deps, *request);
}

void write_diagnostic(std::string_view line) {
    std::string text(DIAGNOSTIC_PREFIX);
    text.append(line);
    text.push_back('\n');
    // Flushing right away makes each diagnostic reach the browser's log even if the host ends soon
    // after.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

Response bridge_error_response(const bridge::PipeResult& result, const bridge::Request& request,
                               const std::function<void(std::string_view)>& diagnose) {
    if (result) {
        return *result;
    }
    // Untrusted is also written to the diagnostics. PipeIo falls through to the generic
    // bridge_error reply.
    switch (result.error().kind) {
        case bridge::BridgeError::Kind::NotRunning:
            return own_error(request, bridge::codes::not_running, bridge::messages::not_running);
        case bridge::BridgeError::Kind::Untrusted:
            diagnose(result.error().text());
            return own_error(request, bridge::codes::untrusted, result.error().text());
        case bridge::BridgeError::Kind::PipeIo:
            break;
    }
    return own_error(request, bridge::codes::bridge_error, result.error().text());
}

void host_main_loop(const HostDeps& deps) {
    for (;;) {
        // An error means a malformed frame. A successful read with no frame means the input ended,
        // and the host stops quietly.
        auto body = bridge::read_frame(*deps.input);
        if (!body) {
            deps.diagnose("bad frame from browser: " + body.error().text());
            return;
        }
        if (!*body) {
            return;
        }
        const Response reply = reply_to(deps, **body);
        // The browser has gone away when its pipe takes no reply: nobody is left to tell.
        if (!bridge::write_frame(*deps.output, bridge::serialize_response(reply))) {
            return;
        }
    }
}

platform::IoResult<void> spawn_desktop(const std::filesystem::path& path) {
    // The first argument repeats the program path, followed by BACKGROUND_ARG.
    const std::vector<std::string> args = {path.string(), std::string(BACKGROUND_ARG)};
    return platform::spawn_detached(path, args);
}

platform::IoResult<void> start_desktop_app(const std::filesystem::path& path) {
    // The start puts /dev/null on the application's standard streams and closes every other
    // descriptor, so the application keeps none of the browser's pipes open. A job object to
    // break away from has no counterpart here: one start is all there is to try.
    return spawn_desktop(path);
}

void host_main_loop() {
    const auto own = platform::current_program_path();
    if (!own) {
        write_diagnostic("cannot locate itself: " + platform::to_string(own.error()));
        return;
    }
    const std::filesystem::path desktop = own->parent_path() / std::string(DESKTOP_PROGRAM);
    // Each pipe request gets an allowed list holding only the desktop program beside this host.
    const std::vector<std::filesystem::path> allowed = {desktop};
    bridge::FdStream input(STDIN_FILENO);
    bridge::FdStream output(STDOUT_FILENO);
    const HostDeps deps{
        .input = &input,
        .output = &output,
        .diagnose = write_diagnostic,
        // The name is read anew for every request.
        .exchange =
            [&](const bridge::Request& request) {
                return bridge::pipe_request_with_timeout(
                    bridge::PIPE_REQUEST_TIMEOUT, bridge::bridge_pipe_name(), allowed, request);
            },
        .start_desktop = [&] { return start_desktop_app(desktop); },
        .clock = &base::system_clock(),
        .pause = {},
    };
    host_main_loop(deps);
}

}  // namespace quillo::native_host
