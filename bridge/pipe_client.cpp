/*
 * Carries one request over the local bridge socket and returns the parsed reply or a BridgeError.
 * pipe_request_with_timeout builds an IoWait with a deadline, pipe_request turns the pipe name
 * into a socket path, and pipe_request_at connects, checks the listener's credentials, writes one
 * request frame and reads one reply frame. connect_server retries while the listener's queue is
 * full, and connect_trusted retries while the listener is an allowed program being replaced by an
 * update. Both sleep through pause_before_retry, which uses the same IoWait clock, stop token and
 * deadline as the frame reads and writes.
 */
#include "bridge/pipe_client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bridge/pipe_name.h"
#include "bridge/socket_stream.h"
#include "platform/local_socket.h"
#include "platform/peer_check.h"
#include "runtime/timed_wait.h"

namespace quillo::bridge {

// NotRunning and Untrusted get fixed messages; PipeIo leaves the switch and gets the bridge error
// prefix followed by the I/O error's own text.
std::string BridgeError::text() const {
    switch (kind) {
        case Kind::NotRunning:
            return "Brastow Downloader is not running";
        case Kind::Untrusted:
            return std::string(messages::untrusted);
        case Kind::PipeIo:
            break;
    }
    return std::string(messages::bridge_error_prefix) + io.text();
}

// Checks only the program file that `pid` runs, not its user; connect_trusted compares the peer's
// uid separately.
bool verify_pipe_server(pid_t pid, std::span<const std::filesystem::path> allowed) {
    return platform::runs_allowed_program(pid, allowed);
}

namespace {

// Waits `pause` before the next try; the error when the wait was stopped or reached the
// call's deadline.
std::optional<BridgeError> pause_before_retry(const platform::IoWait& wait,
                                              std::chrono::milliseconds pause) {
    const base::Clock& clock = *wait.clock;
    // The sleep ends at whichever comes first, the retry time or the call's deadline, so a 20 ms
    // pause with 5 ms left sleeps only 5 ms.
    const auto retry_at = runtime::deadline_after(clock.steady_now(), pause);
    // A true result from sleep_until is taken as a stop request and reported as cancelled.
    if (runtime::sleep_until(clock, wait.stop, std::min(retry_at, wait.deadline))) {
        return BridgeError::pipe_io(from_platform(platform::cancelled_error()));
    }
    // Waking at the deadline becomes TimedOut, so the caller's loop never retries past it.
    if (clock.steady_now() >= wait.deadline) {
        return BridgeError::pipe_io(IoError::bare(IoErrorKind::TimedOut));
    }
    return std::nullopt;
}

// Connects, retrying while the listener's queue is full.
std::expected<platform::LocalStream, BridgeError> connect_server(
    const std::filesystem::path& socket, const platform::IoWait& wait) {
    for (;;) {
        auto stream = platform::connect_local(socket);
        if (stream) {
            return std::move(*stream);
        }
        const int code = stream.error().code;
        // A missing socket file and a socket file with no listener both mean the application is
        // not running, so the host can start it instead of reporting an I/O failure.
        if (code == ENOENT || code == ECONNREFUSED) {
            return std::unexpected(BridgeError::not_running());
        }
        // EAGAIN is the full-queue case and the only error that is retried, every PIPE_BUSY_RETRY.
        if (code != EAGAIN) {
            return std::unexpected(BridgeError::pipe_io(from_platform(stream.error())));
        }
        if (auto over = pause_before_retry(wait, PIPE_BUSY_RETRY)) {
            return std::unexpected(*over);
        }
    }
}

// Our user's application while an update of it hands over: until it stops its bridge, its
// program file reads as lying in the update's staging folder. Not trusted; waited for.
bool being_replaced(const platform::PeerCredentials& peer,
                    std::span<const std::filesystem::path> allowed) {
    // Requires the same uid as this process and an allowed program file seen as being replaced;
    // any other listener is refused by the caller.
    return peer.uid == ::getuid() &&
           std::ranges::any_of(allowed, [&](const std::filesystem::path& program) {
               return platform::runs_program_being_replaced(peer.pid, program);
           });
}

// Connects to a listener that proved to be our user's application, waiting while one that an
// update is replacing still listens.
std::expected<platform::LocalStream, BridgeError> connect_trusted(
    const std::filesystem::path& socket, std::span<const std::filesystem::path> allowed,
    const platform::IoWait& wait) {
    for (;;) {
        auto connection = connect_server(socket, wait);
        if (!connection) {
            return std::unexpected(connection.error());
        }
        // Accepted only when the credentials can be read, the uid is ours and the pid runs an
        // allowed program.
        const auto peer = connection->peer_credentials();
        if (peer && peer->uid == ::getuid() && verify_pipe_server(peer->pid, allowed)) {
            return std::move(*connection);
        }
        // Unreadable credentials, or a peer that is neither trusted nor in hand-over, end the call
        // as Untrusted without writing anything.
        if (!peer || !being_replaced(*peer, allowed)) {
            return std::unexpected(BridgeError::untrusted());
        }
        // After the pause the loop connects again, so the listener is checked afresh on each
        // round.
        if (auto over = pause_before_retry(wait, PIPE_HAND_OVER_RETRY)) {
            return std::unexpected(*over);
        }
    }
}

}  // namespace

PipeResult pipe_request_at(const std::filesystem::path& socket,
                           std::span<const std::filesystem::path> allowed, const Request& request,
                           const platform::IoWait& wait) {
    // Nothing is written before the listener proved to be our user's application.
    auto connection = connect_trusted(socket, allowed, wait);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    // The stream carries the same wait, so the frame write and read end at the call's deadline or
    // stop token.
    SocketStream stream(*connection, wait);
    if (auto sent = write_frame(stream, serialize_request(request)); !sent) {
        return std::unexpected(BridgeError::pipe_io(sent.error()));
    }
    auto body = read_frame(stream);
    if (!body) {
        return std::unexpected(BridgeError::pipe_io(body.error()));
    }
    // A read that succeeded but produced no frame is reported as an unexpected end of stream.
    if (!*body) {
        return std::unexpected(BridgeError::pipe_io(IoError::bare(IoErrorKind::UnexpectedEof)));
    }
    // A reply that does not parse keeps the parser's message as an Other I/O error.
    auto response = parse_response(**body);
    if (!response) {
        return std::unexpected(BridgeError::pipe_io(
            IoError::with_message(IoErrorKind::Other, response.error().message)));
    }
    return std::move(*response);
}

PipeResult pipe_request(const std::string& pipe_name,
                        std::span<const std::filesystem::path> allowed, const Request& request,
                        const platform::IoWait& wait) {
    // A path that cannot be formed is an I/O failure, not NotRunning.
    auto socket = bridge_socket_path(pipe_name);
    if (!socket) {
        return std::unexpected(BridgeError::pipe_io(socket.error()));
    }
    return pipe_request_at(*socket, allowed, request, wait);
}

PipeResult pipe_request_with_timeout(std::chrono::nanoseconds limit, const std::string& pipe_name,
                                     std::span<const std::filesystem::path> allowed,
                                     const Request& request, const base::Clock& clock,
                                     std::stop_token stop) {
    // The deadline is fixed once here, so the connect retries, hand-over waits and frame I/O all
    // share one time budget.
    const platform::IoWait wait{.stop = std::move(stop),
                                .clock = &clock,
                                .deadline = runtime::deadline_after(clock.steady_now(), limit)};
    return pipe_request(pipe_name, allowed, request, wait);
}

}  // namespace quillo::bridge
