// The built quillo-native-host, as the browser runs it, against no application, the fake
// application (started by the host itself) in its several misbehaviours, and a listener that
// is not the application.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/clock.h"
#include "bridge/response.h"
#include "native-host/tests/host_run.h"
#include "platform/child_process.h"
#include "platform/local_socket.h"

namespace quillo::native_host::testing {
namespace {

const std::string ping = R"({"type":"ping","v":1})";
// An Add as a browser may send it: members in another order, optional ones left out.
const std::string add =
    R"({"source":"selection","url":"https://example.test/a.bin","type":"add",)"
    R"("idempotencyKey":"k7","requestId":"r7","v":1,"userAgent":"UA","cookies":"sid=secret"})";

using HostE2e = HostFixture;

TEST_F(HostE2e, EmptyInputEndsAtOnceWithNothingWritten) {
    const HostRun run = this->run("");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST_F(HostE2e, WithoutTheApplicationBesideItTheReplyIsNotInstalled) {
    const HostRun run = this->run(frame(add));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(frames_of(run.out),
              std::vector<std::string>{
                  R"({"v":1,"requestId":"r7","ok":false,"code":"not_installed",)"
                  R"("message":"Brastow Downloader could not be started. Is it installed?"})"});
    EXPECT_EQ(run.err, "quillo-native-host: cannot start Brastow Downloader: " +
                           std::string(std::strerror(ENOENT)) + " (os error 2)\n");
}

// The host starts the application, which takes a while to listen; the request that reaches it
// is the canonical form of what the browser sent, and its reply comes back encoded anew.
TEST_F(HostE2e, ASlowlyStartingApplicationIsFoundAndRelayed) {
    place_fake_desktop("reply", 1500);
    const HostRun run = this->run(frame(add) + frame(R"({"v":1})"));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(frames_of(run.out),
              (std::vector<std::string>{
                  R"({"v":1,"requestId":"r7","ok":true,"ids":[],"appVersion":"0.19.0",)"
                  R"("activeDownloads":3})",
                  R"({"v":1,"ok":false,"code":"invalid_message",)"
                  R"("message":"missing field `type` at line 1 column 7"})"}));
    EXPECT_EQ(
        fake_log_lines(),
        (std::vector<std::string>{
            "--background", R"({"type":"add","v":1,"requestId":"r7","idempotencyKey":"k7",)"
                            R"("url":"https://example.test/a.bin","filename":null,"referrer":null,)"
                            R"("cookies":"sid=secret","userAgent":"UA","source":"selection"})"}));
    EXPECT_EQ(run.err, "");
}

TEST_F(HostE2e, AListenerThatIsNotTheApplicationGetsNothing) {
    auto listener = platform::LocalListener::listen(socket_path());
    ASSERT_TRUE(listener) << platform::to_string(listener.error());
    std::string received;
    bool accepted = false;
    // A host that never connects fails the test instead of hanging it.
    const platform::IoWait budget{
        .stop = {},
        .clock = &base::system_clock(),
        .deadline = base::system_clock().steady_now() + std::chrono::seconds(30)};
    std::jthread server([&] {
        auto connection = listener->accept(budget);
        ASSERT_TRUE(connection);
        accepted = true;
        std::byte buffer[256];
        for (;;) {
            auto n = connection->read_some(buffer, budget);
            if (!n || *n == 0) {
                return;
            }
            received.append(reinterpret_cast<const char*>(buffer), *n);
        }
    });
    const HostRun run = this->run(frame(add));
    server.join();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(received, "");
    EXPECT_EQ(
        frames_of(run.out),
        std::vector<std::string>{R"({"v":1,"requestId":"r7","ok":false,"code":"untrusted",)"
                                 R"("message":"the bridge endpoint is not Brastow Downloader"})"});
    EXPECT_EQ(run.err, "quillo-native-host: the bridge endpoint is not Brastow Downloader\n");
}

// The reproduction of a browser hand-off during an update's hand-over: the running application's
// folder has just been traded for the update's staging folder, as the install does, so that
// its program file reads as lying there, while it still listens. The new host sends it
// nothing, waits until it has made way, and the request reaches the new application.
TEST_F(HostE2e, AnApplicationThatAnUpdateReplacesIsWaitedForAndNeverSentTheRequest) {
    fs::copy_file(fake_desktop, app() / "quillo-desktop");
    const fs::path old_log = box_ / "old.log";
    auto running = platform::ChildProcess::start({app() / "quillo-desktop",
                                                  {(app() / "quillo-desktop").string()},
                                                  {{"XDG_RUNTIME_DIR", (box_ / "run").string()},
                                                   {"QUILLO_FAKE_MODE", "reply"},
                                                   {"QUILLO_FAKE_LOG", old_log.string()}}});
    ASSERT_TRUE(running) << platform::to_string(running.error());
    ASSERT_TRUE(test::wait_for([&] { return fs::exists(socket_path()); }));

    const fs::path staging = box_ / ".app.update-Q7x2Lm";
    fs::create_directories(staging);
    fs::copy_file(host_program, staging / "quillo-native-host");
    fs::copy_file(fake_desktop, staging / "quillo-desktop");
    ASSERT_EQ(::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, app().c_str(), RENAME_EXCHANGE), 0);
    env_["QUILLO_FAKE_MODE"] = "reply";
    env_["QUILLO_FAKE_LOG"] = fake_log().string();

    const HostRun run = this->run(frame(add));
    EXPECT_EQ(frames_of(run.out),
              std::vector<std::string>{
                  R"({"v":1,"requestId":"r7","ok":true,"ids":[],"appVersion":"0.19.0",)"
                  R"("activeDownloads":3})"});
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(fake_log_lines().size(), 2u);
    EXPECT_EQ(fake_log_lines()[0], "--background");
    std::ifstream old(old_log);
    std::string start_line;
    std::string request_line;
    EXPECT_TRUE(std::getline(old, start_line));
    EXPECT_FALSE(std::getline(old, request_line))
        << "the replaced application got: " << request_line;
}

TEST_F(HostE2e, AnApplicationThatAnswersBadlyGivesABridgeError) {
    struct Case {
        std::string mode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"close", "bridge error: unexpected end of file"},
        {"huge", "bridge error: message of 2000000 bytes exceeds the 1048576 byte limit"},
        {"garbage", "bridge error: expected ident at line 1 column 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TearDown();
        std::filesystem::remove(app() / "quillo-desktop");
        std::filesystem::remove(fake_log());
        place_fake_desktop(c.mode);
        const HostRun run = this->run(frame(ping));
        EXPECT_EQ(run.exit_status, 0);
        const auto replies = frames_of(run.out);
        ASSERT_EQ(replies.size(), 1u);
        auto reply = bridge::parse_response(replies[0]);
        ASSERT_TRUE(reply) << replies[0];
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->code, "bridge_error");
        EXPECT_EQ(reply->request_id, std::nullopt);
        EXPECT_EQ(reply->message, c.message);
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(HostE2e, AnOversizedFrameFromTheBrowserEndsTheHostWithoutAReply) {
    const std::string length_only = {'\x80', '\x84', '\x1e', '\x00'};  // 2,000,000
    const HostRun run = this->run(length_only + std::string(100, 'x'));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "quillo-native-host: bad frame from browser: message of 2000000 bytes exceeds the "
              "1048576 byte limit\n");
}

}  // namespace
}  // namespace quillo::native_host::testing
