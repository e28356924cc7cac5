// Stands in for quillo-desktop in the native host's end-to-end tests: placed beside the host
// under that name, it is what the host starts with --background. Its behaviour comes from the
// environment (which the host passes on):
//   QUILLO_FAKE_MODE      reply | close (after reading the request) | huge | garbage | never
//   QUILLO_FAKE_DELAY_MS  how long to wait before listening (a slow start)
//   QUILLO_FAKE_LOG       file that gets "<pid> <arguments>" at the start, then the request
//                         body it read
// It serves one connection (never: none) and exits; it gives up after a minute in any case.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bridge/frame.h"
#include "bridge/pipe_name.h"
#include "bridge/request.h"
#include "bridge/response.h"
#include "bridge/socket_stream.h"
#include "bridge/validation.h"
#include "platform/local_socket.h"

namespace {

using namespace quillo;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void log_line(const std::string& text) {
    if (const std::string path = env("QUILLO_FAKE_LOG"); !path.empty()) {
        std::ofstream(path, std::ios::app) << text << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = env("QUILLO_FAKE_MODE");
    std::string start = std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) {
        start += ' ';
        start += argv[i];
    }
    log_line(start);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const std::string delay = env("QUILLO_FAKE_DELAY_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay.empty() ? 0 : std::stoi(delay)));
    if (mode == "never") {
        std::this_thread::sleep_until(give_up);
        return 0;
    }
    auto path = bridge::bridge_socket_path(bridge::bridge_pipe_name());
    if (!path) {
        return 1;
    }
    auto listener = platform::LocalListener::listen(*path);
    if (!listener) {
        return 1;
    }
    const platform::IoWait wait{.stop = {}, .clock = &base::system_clock(), .deadline = give_up};
    auto connection = listener->accept(wait);
    if (!connection) {
        return 1;
    }
    bridge::SocketStream stream(*connection, wait);
    auto body = bridge::read_frame(stream);
    if (!body || !*body) {
        return 1;
    }
    log_line(**body);
    // Closing only after the request was read: closing earlier could fail the host's write
    // instead of its read, and that is a different error.
    if (mode == "close") {
        return 0;
    }
    if (mode == "huge") {
        // A length of 2,000,000 and no body.
        const char length[4] = {'\x80', '\x84', '\x1e', '\x00'};
        (void)stream.write(length);
    } else if (mode == "garbage") {
        (void)bridge::write_frame(stream, "this is not json");
    } else {
        auto request = bridge::parse_request(**body);
        bridge::Response reply =
            bridge::ok_response(request ? bridge::request_id_of(*request) : std::nullopt, {});
        reply.active_downloads = 3;
        (void)bridge::write_frame(stream, bridge::serialize_response(reply));
    }
    // Leave the connection to the host to close, so that it has read everything.
    std::byte rest[64];
    (void)connection->read_some(rest, wait);
    return 0;
}
