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

bool verify_pipe_server(pid_t pid, std::span<const std::filesystem::path> allowed) {
    return platform::runs_allowed_program(pid, allowed);
}

namespace {

// Connects, retrying while the listener's queue is full.
std::expected<platform::LocalStream, BridgeError> connect_server(
    const std::filesystem::path& socket, const platform::IoWait& wait) {
    for (;;) {
        auto stream = platform::connect_local(socket);
        if (stream) {
            return std::move(*stream);
        }
        const int code = stream.error().code;
        if (code == ENOENT || code == ECONNREFUSED) {
            return std::unexpected(BridgeError::not_running());
        }
        if (code != EAGAIN) {
            return std::unexpected(BridgeError::pipe_io(from_platform(stream.error())));
        }
        const base::Clock& clock = *wait.clock;
        const auto retry_at = runtime::deadline_after(clock.steady_now(), PIPE_BUSY_RETRY);
        if (runtime::sleep_until(clock, wait.stop, std::min(retry_at, wait.deadline))) {
            return std::unexpected(
                BridgeError::pipe_io(from_platform(platform::cancelled_error())));
        }
        if (clock.steady_now() >= wait.deadline) {
            return std::unexpected(BridgeError::pipe_io(IoError::bare(IoErrorKind::TimedOut)));
        }
    }
}

}  // namespace

PipeResult pipe_request_at(const std::filesystem::path& socket,
                           std::span<const std::filesystem::path> allowed, const Request& request,
                           const platform::IoWait& wait) {
    auto connection = connect_server(socket, wait);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    // Nothing is written before the listener proved to be our user's application.
    const auto peer = connection->peer_credentials();
    if (!peer || peer->uid != ::getuid() || !verify_pipe_server(peer->pid, allowed)) {
        return std::unexpected(BridgeError::untrusted());
    }
    SocketStream stream(*connection, wait);
    if (auto sent = write_frame(stream, serialize_request(request)); !sent) {
        return std::unexpected(BridgeError::pipe_io(sent.error()));
    }
    auto body = read_frame(stream);
    if (!body) {
        return std::unexpected(BridgeError::pipe_io(body.error()));
    }
    if (!*body) {
        return std::unexpected(BridgeError::pipe_io(IoError::bare(IoErrorKind::UnexpectedEof)));
    }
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
    const platform::IoWait wait{.stop = std::move(stop),
                                .clock = &clock,
                                .deadline = runtime::deadline_after(clock.steady_now(), limit)};
    return pipe_request(pipe_name, allowed, request, wait);
}

}  // namespace quillo::bridge
