// The bridge server on a socket of the sandbox. This test program stands in for the native
// host: the server is told to admit exactly this program, or, for the stranger cases, another
// one.

#include "desktop/bridge/server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/frame.h"
#include "bridge/socket_stream.h"
#include "desktop/app/app_settings.h"
#include "desktop/bridge/tests/bridge_fixture.h"
#include "platform/local_socket.h"
#include "platform/process.h"

namespace quillo::desktop::bridge::testing {
namespace {

using namespace std::chrono_literals;

// The smallest well-formed request; every test that sends it expects a reply with ok set.
const std::string ping = R"({"type":"ping","v":1})";

// Counts the entries of a folder whose names do not start with a dot, which leaves out "." and
// "..", and subtracts one.
std::size_t entries_of(const char* folder) {
    std::size_t n = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir)) {
            n += entry->d_name[0] != '.';
        }
        ::closedir(dir);
    }
    // In /proc/self/fd the descriptor opened by opendir is listed too, so subtracting it gives the
    // count from before the call: descriptors 0, 1, 2 and the listing's 3 give 4 - 1 = 3.
    // /proc/self/task has no such extra entry, so threads() adds the one back.
    return n - 1;  // the listing's own descriptor, or nothing for the task folder
}
std::size_t open_descriptors() {
    return entries_of("/proc/self/fd");
}
std::size_t threads() {
    return entries_of("/proc/self/task") + 1;
}

// Each call starts a fresh ten seconds on the steady clock, with no stop token, so a hung server
// fails the test instead of blocking it.
platform::IoWait budget() {
    return {.stop = {},
            .clock = &base::system_clock(),
            .deadline = base::system_clock().steady_now() + 10s};
}

// One request frame and its reply; none when the server closed the connection instead.
std::optional<proto::Response> round_trip(platform::LocalStream& connection,
                                          std::string_view body) {
    // Writing the request and reading the reply share this one budget.
    proto::SocketStream stream(connection, budget());
    if (!proto::write_frame(stream, body)) {
        return std::nullopt;
    }
    auto reply = proto::read_frame(stream);
    // An empty inner value is the end of the stream before any frame, which is taken as the server
    // closing the connection.
    if (!reply || !*reply) {
        return std::nullopt;
    }
    // A reply that is not a valid response record fails the test and is returned as none.
    auto parsed = proto::parse_response(**reply);
    EXPECT_TRUE(parsed) << **reply;
    return parsed ? std::optional(*parsed) : std::nullopt;
}

// Whether the server ends the connection without a byte of reply.
bool closed_unanswered(platform::LocalStream& connection) {
    // Only a clean end of stream, a read of zero bytes, counts; a byte received or a read error
    // both give false.
    std::byte byte[1];
    auto n = connection.read_some(byte, budget());
    return n && *n == 0;
}

// serve_bridge_pipe on its own thread; stopping waits for it under a time budget.
class RunningServer {
  public:
    // The promise is shared so that the thread can set the server's result after the constructor
    // has returned; the future stays here for stop() and ended().
    RunningServer(BridgeContext context, ServeOptions options) {
        auto done = std::make_shared<std::promise<std::expected<void, platform::IoError>>>();
        result_ = done->get_future();
        // The jthread passes its own stop token first, so request_stop() is what makes
        // serve_bridge_pipe return.
        thread_ = std::jthread([context = std::move(context), options = std::move(options),
                                done](std::stop_token stop) mutable {
            done->set_value(serve_bridge_pipe(std::move(context), options, stop));
        });
    }
    // Lets a test that already called stop() end without a second stop; the result is dropped
    // here.
    ~RunningServer() { (void)stop(); }

    std::expected<void, platform::IoError> stop() {
        // result_.get() below leaves the future invalid, so any later call returns success without
        // touching the thread.
        if (!result_.valid()) {
            return {};
        }
        thread_.request_stop();
        // Aborting ends the whole test program; a plain failure would go on to join() and wait
        // forever for a server that does not stop.
        if (result_.wait_for(10s) != std::future_status::ready) {
            std::fprintf(stderr, "the bridge server did not stop within 10 s\n");
            std::abort();
        }
        thread_.join();
        return result_.get();
    }
    // Does not wait: true only when serve_bridge_pipe has already returned by itself.
    bool ended() { return result_.wait_for(0s) == std::future_status::ready; }

  private:
    std::future<std::expected<void, platform::IoError>> result_;
    std::jthread thread_;
};

class ServerTest : public BridgeFixture {
  protected:
    void SetUp() override {
        BridgeFixture::SetUp();
        // The run folder gets owner-only permissions, replacing any others, before the server is
        // started in it.
        std::filesystem::create_directory(run_);
        std::filesystem::permissions(run_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        open_ok();
    }

    // By default the server admits the program path of this very test, or none when that path
    // cannot be found; each call looks it up anew.
    ServeOptions options(std::optional<fs::path> admitted = own_program()) {
        return {.host_program = [admitted] { return admitted; },
                .socket_path = socket_,
                .diagnose =
                    [this](std::string_view line) {
                        // The server calls diagnose from its own thread while the test thread
                        // reads through lines(), hence the lock.
                        std::lock_guard lock(mutex_);
                        lines_.emplace_back(line);
                    }};
    }
    static std::optional<fs::path> own_program() {
        auto own = platform::current_program_path();
        return own ? std::optional(*own) : std::nullopt;
    }

    std::optional<platform::LocalStream> connect() {
        // Gives none while nothing listens at the socket path yet.
        auto connection = platform::connect_local(socket_);
        return connection ? std::optional(std::move(*connection)) : std::nullopt;
    }
    // Connects once the server listens.
    platform::LocalStream connect_when_up() {
        std::optional<platform::LocalStream> connection;
        EXPECT_TRUE(test::wait_for([&] { return (connection = connect()).has_value(); }));
        // The failed expectation is already recorded; aborting here is the only way out, since the
        // function must return a stream.
        if (!connection) {
            std::abort();
        }
        return std::move(*connection);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // The socket lies inside the owner-only run folder made in SetUp.
    const fs::path run_ = sandbox_ / "run";
    const fs::path socket_ = run_ / "quillo-bridge-test";
    std::vector<std::string> lines_;
};

TEST_F(ServerTest, ManyRequestsOnOneConnectionAndManyConnectionsLeaveNothingBehind) {
    const std::size_t fds = open_descriptors();
    const std::size_t own_threads = threads();
    // The counts are taken before the server starts, so everything it opens must be closed again
    // once it has stopped.
    RunningServer server(context(), options());
    {
        platform::LocalStream connection = connect_when_up();
        for (int i = 0; i < 1000; ++i) {
            auto reply = round_trip(connection, ping);
            ASSERT_TRUE(reply && reply->ok) << i;
        }
    }
    for (int i = 0; i < 200; ++i) {
        platform::LocalStream connection = connect_when_up();
        // The id "x" is refused with the message "bad id", which still makes a full reply on each
        // of the 200 connections.
        auto reply = round_trip(connection, R"({"type":"status","v":1,"id":"x"})");
        ASSERT_TRUE(reply) << i;
        ASSERT_EQ(reply->message, "bad id");
    }
    // While it serves on: the server's thread, its listening socket, its lock file and the
    // wake-up descriptor of its wait for the next client.
    EXPECT_TRUE(test::wait_for([&] {
        // Polled, because a closed client's connection may take a moment to be released on the
        // server's side.
        return threads() == own_threads + 1 && open_descriptors() == fds + 3;
    })) << threads()
        << " threads, " << open_descriptors() << " descriptors, before " << own_threads << " and "
        << fds;
    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(test::wait_for([&] {
        return threads() == own_threads && open_descriptors() == fds;
    })) << threads()
        << " threads, " << open_descriptors() << " descriptors";
    // Stopping removes the socket file, and a clean run leaves no diagnostic lines.
    EXPECT_FALSE(fs::exists(socket_));
    EXPECT_TRUE(lines().empty());
}

TEST_F(ServerTest, AStrangerIsClosedWithNothingRead) {
    // Admits a different program path, so this test program is a stranger to the server.
    RunningServer server(context(), options(sandbox_ / "app" / "quillo-native-host"));
    // A second round shows the server goes on accepting after refusing a client.
    for (int i = 0; i < 2; ++i) {
        platform::LocalStream connection = connect_when_up();
        proto::SocketStream stream(connection, budget());
        // The server may have closed before the frame went out; either way nothing comes back.
        (void)proto::write_frame(stream, ping);
        EXPECT_TRUE(closed_unanswered(connection));
    }
    EXPECT_FALSE(server.ended());
    // The refused client leaves no trace: the fixture's folder count stays zero and the
    // extension_seen setting stays unset.
    EXPECT_EQ(folder_questions(), 0);
    EXPECT_EQ(setting(app_flags::extension_seen.key), std::nullopt);
}

TEST_F(ServerTest, ClientsAreServedAtTheSameTimeAndInOrder) {
    RunningServer server(context(), options());
    // The first connection stays silent while the second is served, so one quiet client does not
    // hold up the others.
    platform::LocalStream idle = connect_when_up();
    platform::LocalStream busy = connect_when_up();
    // The first client says nothing yet; the second is served all the same.
    auto reply = round_trip(busy, ping);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);

    // Two frames written back to back get their replies in order.
    proto::SocketStream stream(idle, budget());
    ASSERT_TRUE(proto::write_frame(stream, R"({"type":"status","v":1,"id":"x"})"));
    ASSERT_TRUE(proto::write_frame(stream, ping));
    auto first = proto::read_frame(stream);
    auto second = proto::read_frame(stream);
    ASSERT_TRUE(first && *first && second && *second);
    // The status request comes first and is answered first; the exact texts also fix the reply's
    // key order and the ping's empty ids and zero active downloads.
    EXPECT_EQ(**first, R"({"v":1,"ok":false,"code":"invalid_message","message":"bad id"})");
    EXPECT_EQ(**second, R"({"v":1,"ok":true,"ids":[],"appVersion":"0.19.0","activeDownloads":0})");
}

TEST_F(ServerTest, FramesThatCannotBeReadEndOnlyTheirConnection) {
    RunningServer server(context(), options());
    {
        SCOPED_TRACE("one byte over the limit: closed unanswered, the body never read");
        platform::LocalStream connection = connect_when_up();
        // Read little-endian this is 0x00100001, that is 1,048,576 + 1, one past the limit; no
        // body follows, so only the length was read.
        const char length[4] = {'\x01', '\x00', '\x10', '\x00'};  // 1,048,577
        ASSERT_TRUE(connection.write_all(std::as_bytes(std::span(length)), budget()));
        EXPECT_TRUE(closed_unanswered(connection));
    }
    {
        SCOPED_TRACE("exactly the limit: read and answered");
        platform::LocalStream connection = connect_when_up();
        // A body of MAX_FRAME_LEN spaces is accepted as a frame; it is not valid JSON, so the
        // reply is invalid_message.
        auto reply = round_trip(connection, std::string(proto::MAX_FRAME_LEN, ' '));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, "invalid_message");
    }
    {
        SCOPED_TRACE("cut off inside the body, and gone before the reply");
        platform::LocalStream cut = connect_when_up();
        // The length promises 16 body bytes but only two follow; the connection is then closed
        // with the body unfinished.
        const char partial[6] = {'\x10', '\x00', '\x00', '\x00', '{', '"'};
        ASSERT_TRUE(cut.write_all(std::as_bytes(std::span(partial)), budget()));
        platform::LocalStream gone = connect_when_up();
        proto::SocketStream stream(gone, budget());
        // The ping is sent and the connection closed without reading, so the server's reply goes
        // to a client that has left.
        ASSERT_TRUE(proto::write_frame(stream, ping));
    }
    // After all three bad connections a new client is still served and the server has not stopped.
    platform::LocalStream next = connect_when_up();
    auto reply = round_trip(next, ping);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_FALSE(server.ended());
}

TEST_F(ServerTest, ASecondServerIsRefusedWhileTheFirstServes) {
    RunningServer first(context(), options());
    platform::LocalStream connection = connect_when_up();
    // Run on the test thread with no stop token; it returns at once, failing with EADDRINUSE
    // instead of blocking.
    const auto second = serve_bridge_pipe(context(), options(), {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EADDRINUSE);
    EXPECT_EQ(lines(), std::vector<std::string>{"browser bridge stopped: " +
                                                platform::to_string(second.error())});
    // The refused second server leaves the first one serving both its open connection and new
    // ones.
    auto reply = round_trip(connection, ping);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    platform::LocalStream later = connect_when_up();
    EXPECT_TRUE(round_trip(later, ping));
}

TEST_F(ServerTest, WhatAlreadyLiesAtTheSocketsPlace) {
    {
        SCOPED_TRACE("a socket left by a server that died is replaced");
        // Binding and closing leaves a socket file with nothing listening, as a server that died
        // would.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        ASSERT_TRUE(fs::is_socket(socket_));
        RunningServer server(context(), options());
        platform::LocalStream connection = connect_when_up();
        EXPECT_TRUE(round_trip(connection, ping));
    }
    {
        SCOPED_TRACE("another program that listens there is left alone");
        // A live listener at the same path makes serving fail with EADDRINUSE, and the connection
        // that follows still reaches that listener, so its socket file was kept.
        auto other = platform::LocalListener::listen(socket_);
        ASSERT_TRUE(other);
        const auto served = serve_bridge_pipe(context(), options(), {});
        ASSERT_FALSE(served);
        EXPECT_EQ(served.error().code, EADDRINUSE);
        EXPECT_TRUE(connect());
        EXPECT_TRUE(other->accept(budget()));
    }
    {
        SCOPED_TRACE("a file that is not a socket is left alone");
        sandbox_.write_file("run/quillo-bridge-test", "not a socket");
        const auto served = serve_bridge_pipe(context(), options(), {});
        ASSERT_FALSE(served);
        EXPECT_EQ(sandbox_.read_file("run/quillo-bridge-test"), "not a socket");
    }
    // Only the two refused servers each log one line; replacing the dead socket logs nothing.
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(ServerTest, WithoutTheHostProgramNothingIsServed) {
    // Without a host program path the server returns success at once, creating neither the socket
    // nor its lock file beside it.
    const auto served = serve_bridge_pipe(context(), options(std::nullopt), {});
    EXPECT_TRUE(served);
    EXPECT_FALSE(fs::exists(socket_));
    EXPECT_FALSE(fs::exists(socket_.string() + ".lock"));
    EXPECT_TRUE(lines().empty());
}

TEST_F(ServerTest, StoppingEndsTheOpenConnectionsToo) {
    RunningServer server(context(), options());
    platform::LocalStream connection = connect_when_up();
    ASSERT_TRUE(round_trip(connection, ping));
    EXPECT_TRUE(server.stop());
    // The server's stop closes the connection that was still open, which the client sees as a
    // clean end of stream.
    EXPECT_TRUE(closed_unanswered(connection));
    EXPECT_FALSE(fs::exists(socket_));
    // The lock is free again for the next run.
    RunningServer again(context(), options());
    platform::LocalStream next = connect_when_up();
    EXPECT_TRUE(round_trip(next, ping));
}

}  // namespace
}  // namespace quillo::desktop::bridge::testing
