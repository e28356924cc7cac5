#include "desktop/bridge/server.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bridge/pipe_name.h"
#include "core/task_host.h"
#include "desktop/bridge/connection.h"
#include "desktop/bridge/registration.h"
#include "platform/local_socket.h"
#include "platform/peer_check.h"

namespace quillo::desktop::bridge {

namespace fs = std::filesystem;

namespace {

platform::IoResult<fs::path> socket_path_of(const ServeOptions& options) {
    if (options.socket_path) {
        return *options.socket_path;
    }
    return platform::user_socket_path(::quillo::bridge::bridge_pipe_name());
}

void write_stderr_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::expected<void, platform::IoError> serve_bridge_pipe(BridgeContext context,
                                                         const ServeOptions& options,
                                                         std::stop_token stop) {
    const auto host = options.host_program ? options.host_program() : native_host_path();
    if (!host) {
        return {};
    }
    const std::vector<fs::path> allowed = {*host};
    const auto fail = [&](platform::IoError error) -> std::expected<void, platform::IoError> {
        const std::string line = std::string(SERVER_STOPPED_PREFIX) + platform::to_string(error);
        if (options.diagnose) {
            options.diagnose(line);
        } else {
            write_stderr_line(line);
        }
        return std::unexpected(std::move(error));
    };
    auto path = socket_path_of(options);
    if (!path) {
        return fail(path.error());
    }
    // Declared before the listener: on every way out the socket goes first, so that new
    // clients find no server at once, and then the running connections finish and are joined.
    core::TaskHost connections;
    auto listener = platform::LocalListener::listen_exclusive(*path);
    if (!listener) {
        return fail(listener.error());
    }
    const platform::IoWait until_stopped{.stop = stop};
    for (;;) {
        auto client = listener->accept(until_stopped);
        if (!client) {
            if (stop.stop_requested()) {
                return {};
            }
            return fail(client.error());
        }
        // Nothing is read from a client before it proved to be our user's native host; a
        // stranger only sees its connection closed.
        const auto peer = client->peer_credentials();
        if (!peer || !platform::is_trusted_peer(*peer, allowed)) {
            continue;
        }
        // A thread that cannot be had drops this client, as a refused one.
        (void)connections.spawn([connection = std::move(*client), context, stop]() mutable {
            handle_bridge_connection(std::move(connection), context, stop);
        });
    }
}

}  // namespace quillo::desktop::bridge
