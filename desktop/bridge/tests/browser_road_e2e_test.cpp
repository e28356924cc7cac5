// The browser's road end to end with the real quillo-native-host: the host starts the bridge's
// stand-in application, which serves the requests with the real server, handler and manager
// and downloads from a loopback server.

#include <gtest/gtest.h>

#include <string>

#include "bridge/pipe_name.h"
#include "bridge/response.h"
#include "desktop/bridge/tests/road_checks.h"
#include "platform/local_socket.h"
#include "test/support/loopback_server.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::bridge::road {
namespace {

const fs::path built_host = fs::path(QUILLO_BUILD_DIR) / "native-host" / "quillo-native-host";
const fs::path built_desktop =
    fs::path(QUILLO_BUILD_DIR) / "desktop" / "bridge" / "quillo-bridge-test-desktop";

std::string add_body(const std::string& url, std::string_view source, std::string_view key) {
    return R"({"type":"add","v":1,"requestId":"r-)" + std::string(key) + R"(","idempotencyKey":")" +
           std::string(key) + R"(","url":")" + url + R"(","source":")" + std::string(source) +
           R"("})";
}

TEST(BrowserRoad, FromTheHostToAFinishedDownloadAndBack) {
    test::Sandbox box;
    Installation installation(box.path(), built_host, built_desktop);
    test::LoopbackServer server;
    constexpr std::uint64_t size = 3 * 1024 * 1024 + 17;
    server.serve("/file.bin", {.size = size, .seed = 5});

    HostProcess host(installation);
    ASSERT_TRUE(host.started());

    // Nobody listens yet: the host starts the application and asks again.
    const auto pong = parsed(host.request(R"({"type":"ping","v":1})"));
    EXPECT_TRUE(pong.ok);
    EXPECT_EQ(pong.app_version, "0.19.0");
    EXPECT_EQ(pong.active_downloads, 0u);
    ASSERT_TRUE(installation.desktop_pid());

    const std::string link = server.url("/file.bin");
    const auto added = parsed(host.request(add_body(link, "context_menu", "k1")));
    ASSERT_TRUE(added.ok) << added.message.value_or("");
    EXPECT_EQ(added.request_id, "r-k1");
    EXPECT_EQ(added.name, "file.bin");
    ASSERT_TRUE(added.ids && added.ids->size() == 1);
    const std::string id = added.ids->at(0);

    const auto status = wait_finished(host, id);
    ASSERT_EQ(status.state, "completed");
    EXPECT_EQ(status.received, size);
    EXPECT_EQ(status.total, size);
    ASSERT_TRUE(status.name);
    EXPECT_EQ(box.read_file("home/Downloads/" + *status.name),
              test::LoopbackServer::body(5, 0, size));

    // The browser repeats the hand-off: the same download.
    const auto again = parsed(host.request(add_body(link, "context_menu", "k1")));
    EXPECT_EQ(again.ids, added.ids);

    const auto missing =
        parsed(host.request(add_body(server.url("/missing.zip"), "capture", "k2")));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.code, "not_downloadable");
    EXPECT_EQ(missing.message, "file is not available on the server (HTTP 404)");

    // A program that is not the host gets nothing, and the host is served on.
    auto socket =
        installation.env().at("XDG_RUNTIME_DIR") + "/" + ::quillo::bridge::bridge_pipe_name();
    auto stranger = platform::connect_local(socket);
    ASSERT_TRUE(stranger);
    std::byte byte[1];
    const platform::IoWait wait{.stop = {},
                                .clock = &base::system_clock(),
                                .deadline = base::system_clock().steady_now() + 10s};
    EXPECT_EQ(stranger->read_some(byte, wait), std::size_t{0});
    EXPECT_TRUE(parsed(host.request(R"({"type":"show","v":1})")).ok);

    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_TRUE(installation.stop_desktop(10s));
}

}  // namespace
}  // namespace quillo::desktop::bridge::road
