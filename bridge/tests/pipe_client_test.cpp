/*
 * Tests the client side of the local socket bridge: pipe-name sanitizing, then an in-process
 * listener in a sandbox directory standing in for the application. Each fixture test starts a
 * listener with serve_once, whose accepting thread runs a given function on one connection, sends
 * a request through pipe_request_at with this program's own path as the allow list, and joins the
 * server thread before checking what the server saw. Timing tests drive a FakeClock from the test
 * thread, first waiting until the client thread sleeps on it.
 */
#include "bridge/pipe_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bridge/pipe_name.h"
#include "bridge/socket_stream.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "test/support/sandbox.h"

namespace quillo::bridge {
namespace {

namespace fs = std::filesystem;

// The test servers' waits: a client that never comes fails the test instead of hanging it.
platform::IoWait budget() {
    // Ten real seconds on the system clock with an empty stop token, used only for the test's own
    // waits; the client under test may run on a fake clock instead.
    return {.stop = {},
            .clock = &base::system_clock(),
            .deadline = base::system_clock().steady_now() + std::chrono::seconds(10)};
}

// Sanitizing drops every other byte rather than replacing it: "a b/c\\d:e\x01" loses the space,
// slash, backslash, colon and control byte to give "abcde". Each byte of a multi-byte UTF-8 letter
// is outside ASCII, so the accented letters leave an empty string.
TEST(PipeName, KeepsOnlyAsciiLettersDigitsUnderscoreAndHyphen) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"build-agent_7.local", "build-agent_7local"},
        {"", ""},
        {"\xc3\xa9\xc3\xa8", ""},  // letters, but not ASCII ones
        {"a b/c\\d:e\x01", "abcde"},
        {"Zz09_-", "Zz09_-"},
    };
    for (const auto& [user, sanitized] : cases) {
        EXPECT_EQ(sanitize_pipe_user(user), sanitized) << user;
    }
    // The real pipe name carries a fixed prefix and is already sanitized, so sanitizing it again
    // changes nothing.
    const std::string name = bridge_pipe_name();
    ASSERT_TRUE(name.starts_with("quillo-bridge-")) << name;
    EXPECT_EQ(sanitize_pipe_user(name), name);
}

// An in-process server: this test program is the allowed application.
class PipeClient : public ::testing::Test {
  protected:
    // With this program's path as the only allowed entry, a server accepted inside this process
    // passes the client's check of the peer's program.
    void SetUp() override {
        auto own = platform::current_program_path();
        ASSERT_TRUE(own);
        allowed_ = {*own};
    }

    fs::path socket() const { return box_ / "bridge"; }

    // Serves one connection with `serve` on a thread of its own.
    void serve_once(std::function<void(platform::LocalStream&)> serve, int backlog = 64) {
        // The listener lives in listener_ so it outlives this call and is read by the thread; the
        // bad-replies loop resets it before serving again on the same path.
        auto listener = platform::LocalListener::listen(socket(), backlog);
        ASSERT_TRUE(listener) << platform::to_string(listener.error());
        listener_.emplace(std::move(*listener));
        server_ = std::jthread([this, serve = std::move(serve)] {
            // If no client connects within the ten-second budget, the ASSERT fails on this thread
            // and it returns without calling serve.
            auto connection = listener_->accept(budget());
            ASSERT_TRUE(connection);
            serve(*connection);
        });
    }

    // Uses the fixture's socket path and allow list; tests that need a fake clock call
    // pipe_request_at directly with their own wait.
    PipeResult request(const Request& r, const platform::IoWait& wait = {}) {
        return pipe_request_at(socket(), allowed_, r, wait);
    }

    test::Sandbox box_;
    std::vector<fs::path> allowed_;
    std::optional<platform::LocalListener> listener_;
    std::jthread server_;
};

// Reads until end of file or a read error and returns what arrived; an error ends the loop the
// same way as end of file.
std::string read_all(platform::LocalStream& stream) {
    std::string out;
    std::byte buffer[512];
    for (;;) {
        auto n = stream.read_some(buffer, budget());
        if (!n || *n == 0) {
            return out;
        }
        out.append(reinterpret_cast<const char*>(buffer), *n);
    }
}

TEST_F(PipeClient, RelaysOneRequestAndItsReply) {
    std::optional<std::string> received;
    serve_once([&](platform::LocalStream& connection) {
        SocketStream stream(connection, budget());
        auto body = read_frame(stream);
        ASSERT_TRUE(body && *body);
        // Copied out of the thread's frame so the test thread can compare it after joining.
        received = **body;
        Response reply = ok_response(std::nullopt, {});
        reply.v = 7;  // passed on as it came
        reply.active_downloads = 2;
        ASSERT_TRUE(write_frame(stream, serialize_response(reply)));
    });
    auto reply = request(Ping{});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->v, 7u);
    EXPECT_EQ(reply->active_downloads, 2u);
    // Joining before reading received orders the server thread's write of it before the check.
    server_.join();
    EXPECT_EQ(received, R"({"type":"ping","v":1})");
}

// With no socket file at all, connecting fails and the client reports not_running.
TEST_F(PipeClient, NoListenerIsNotRunning) {
    EXPECT_EQ(request(Ping{}), std::unexpected(BridgeError::not_running()));
    EXPECT_EQ(BridgeError::not_running().text(), "Brastow Downloader is not running");

    // A socket file left behind by an application that died.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding without listening leaves a socket file that nobody accepts on; connecting to it is
    // refused, and the client reports this the same way as a missing file.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_EQ(request(Ping{}), std::unexpected(BridgeError::not_running()));
}

TEST_F(PipeClient, AServerRunningAnotherProgramIsSentNothing) {
    std::string received = "(not read)";
    serve_once([&](platform::LocalStream& connection) { received = read_all(connection); });
    // Swapped after the server has started, so the connection succeeds but neither listed path is
    // this program and the peer check fails.
    allowed_ = {fs::path(allowed_[0].string() + "-other"), "/usr/bin/quillo-desktop"};
    const auto result = request(
        Video{.v = 1, .request_id = "r1", .url = "https://x.test/", .cookies = "sid=secret"});
    EXPECT_EQ(result, std::unexpected(BridgeError::untrusted()));
    EXPECT_EQ(result.error().text(), "the bridge endpoint is not Brastow Downloader");
    server_.join();
    // An empty read proves the client closed without writing any byte, so the cookie in the
    // request never left the client.
    EXPECT_EQ(received, "");
}

// Each case answers a ping with one kind of broken reply; every one comes back as a PipeIo error
// whose text is "bridge error: " plus the reader's message, and the last shows the response
// reader's position suffix is kept.
TEST_F(PipeClient, BadRepliesArePipeErrorsWithTheirTexts) {
    struct Case {
        const char* what;
        std::function<void(SocketStream&)> answer;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"closes", [](SocketStream&) {}, "bridge error: unexpected end of file"},
        {"2,000,000-byte length",
         [](SocketStream& s) { ASSERT_TRUE(s.write(std::string_view("\x80\x84\x1e\x00", 4))); },
         "bridge error: message of 2000000 bytes exceeds the 1048576 byte limit"},
        {"cut short",
         [](SocketStream& s) { ASSERT_TRUE(s.write(std::string_view("\x10\x00\x00\x00{}", 6))); },
         "bridge error: early eof"},
        {"no ok member", [](SocketStream& s) { ASSERT_TRUE(write_frame(s, R"({"v":1})")); },
         "bridge error: missing field `ok` at line 1 column 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve_once([&](platform::LocalStream& connection) {
            SocketStream stream(connection, budget());
            // The server reads the ping frame before answering, so the client's write completes
            // and the failure comes from the reply alone.
            ASSERT_TRUE(read_frame(stream));
            c.answer(stream);
        });
        auto result = request(Ping{});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, BridgeError::Kind::PipeIo);
        EXPECT_EQ(result.error().text(), c.text);
        server_.join();
        // Closes the old listener so the next case's serve_once listens afresh on the same path.
        listener_.reset();
    }
}

// The server reads until the client closes; the client's deadline is PIPE_REQUEST_TIMEOUT past the
// fake clock's start, so one advance by exactly that amount reaches it and the client gives up
// with "timed out".
TEST_F(PipeClient, ASilentServerTimesOutAtTheDeadline) {
    base::FakeClock clock;
    std::stop_source done;
    serve_once([&](platform::LocalStream& connection) {
        // Takes the request, then says nothing until the client gives up.
        std::byte buffer[64];
        while (auto n = connection.read_some(buffer, budget())) {
            if (*n == 0) {
                return;
            }
        }
    });
    std::optional<PipeResult> result;
    std::jthread client([&] {
        result = pipe_request_at(
            socket(), allowed_, Ping{},
            {.stop = {}, .clock = &clock, .deadline = clock.steady_now() + PIPE_REQUEST_TIMEOUT});
    });
    // Advancing only once the client sleeps means the time step lands while it is waiting on the
    // fake clock.
    ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() > 0; }));
    clock.advance(PIPE_REQUEST_TIMEOUT);
    client.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().text(), "bridge error: timed out");
}

// A full listen queue is the busy case: retried every 20 ms until the server takes the client.
TEST_F(PipeClient, ABusyServerIsTriedAgain) {
    // Backlog 0 plus up to 16 connections that are never accepted fills the listen queue; the loop
    // stops at the first refused connect, so fillers holds however many the queue took.
    base::FakeClock clock;
    auto listener = platform::LocalListener::listen(socket(), 0);
    ASSERT_TRUE(listener);
    std::vector<platform::LocalStream> fillers;
    for (int i = 0; i < 16; ++i) {
        auto filler = platform::connect_local(socket());
        if (!filler) {
            break;
        }
        fillers.push_back(std::move(*filler));
    }
    std::optional<PipeResult> result;
    std::jthread client([&] {
        result =
            pipe_request_at(socket(), allowed_, Show{},
                            {.stop = {}, .clock = &clock, .deadline = platform::SteadyTime::max()});
    });
    ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() > 0; }));
    // No result yet: the client is asleep between busy retries.
    EXPECT_FALSE(result);
    // Take the queued fillers off the queue, then let the retry come.
    for (std::size_t i = 0; i < fillers.size(); ++i) {
        ASSERT_TRUE(listener->accept(budget()));
    }
    // One retry step of the fake clock wakes the client for exactly one more connect, which now
    // finds room in the queue.
    clock.advance(PIPE_BUSY_RETRY);
    auto connection = listener->accept(budget());
    ASSERT_TRUE(connection);
    SocketStream stream(*connection, budget());
    auto body = read_frame(stream);
    ASSERT_TRUE(body && *body);
    // The request reaches the server in canonical text, proving the retried connection carries the
    // full request.
    EXPECT_EQ(**body, R"({"type":"show","v":1})");
    ASSERT_TRUE(write_frame(stream, serialize_response(ok_response(std::nullopt, {}))));
    client.join();
    ASSERT_TRUE(result && *result);
}

}  // namespace
}  // namespace quillo::bridge
