// The browser's road through the real programs: quillo-native-host, started as a browser
// starts it, starts the real quillo-desktop in the background on the test's display, and the
// request for a link ends in a finished file from a loopback server.

#include <gtest/gtest.h>

#include <sstream>

#include <dirent.h>

#include "bridge/response.h"
#include "desktop/bridge/tests/road_checks.h"
#include "test/support/loopback_server.h"
#include "test/support/sandbox.h"
// Last: it brings the X11 headers.
#include "desktop/shell/tests/desktop_process.h"
#include "test/support/processes.h"

namespace quillo::desktop::shell::testing {
namespace {

using bridge::road::HostProcess;
using bridge::road::Installation;
using bridge::road::parsed;
using bridge::road::wait_finished;

// The processes that run exactly this program file.
std::vector<pid_t> processes_of(const fs::path& program) {
    std::vector<pid_t> found;
    for (const pid_t pid : ::quillo::test::process_ids()) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) {
            found.push_back(pid);
        }
    }
    return found;
}

bool ended(pid_t pid) {
    return !fs::exists("/proc/" + std::to_string(pid) + "/exe");
}

TEST(BridgeRoad, TheHostStartsTheProgramAndItsDownloadFinishes) {
    test::Sandbox box;
    Installation installation(box.path(), built_host, built_desktop);
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE",
                             "GSETTINGS_BACKEND", "GDK_BACKEND"}) {
        if (const char* value = std::getenv(name)) {
            installation.set_env(name, value);
        }
    }
    prepare_store(installation.data());
    // A new account's home: no Downloads folder yet, and no default folder chosen.
    fs::remove(box / "home" / "Downloads");
    test::LoopbackServer server;
    constexpr std::uint64_t size = 5 * 1024 * 1024 + 3;
    server.serve("/film.mkv", {.size = size, .seed = 9});

    HostProcess host(installation);
    ASSERT_TRUE(host.started());
    const auto started = std::chrono::steady_clock::now();
    const auto pong = parsed(host.request(R"({"type":"ping","v":1})", 60s));
    const auto ping_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    RecordProperty("cold_ping_ms", std::to_string(ping_ms.count()));
    EXPECT_TRUE(pong.ok);
    EXPECT_EQ(pong.app_version, "0.19.0");
    const auto desktops = processes_of(installation.app() / "quillo-desktop");
    ASSERT_EQ(desktops.size(), 1u);
    const pid_t desktop = desktops[0];

    const std::string link = server.url("/film.mkv");
    const auto added = parsed(host.request(
        R"({"type":"add","v":1,"requestId":"r-1","idempotencyKey":"k-1","url":")" + link +
        R"(","source":"context_menu"})"));
    ASSERT_TRUE(added.ok) << added.message.value_or("");
    EXPECT_EQ(added.request_id, "r-1");
    EXPECT_EQ(added.name, "film.mkv");
    ASSERT_TRUE(added.ids && added.ids->size() == 1);
    const std::string id = added.ids->at(0);

    const auto status = wait_finished(host, id);
    ASSERT_EQ(status.state, "completed") << status.message.value_or("");
    EXPECT_EQ(status.received, size);
    ASSERT_TRUE(status.name);
    // Sorted by type into the Downloads folder's Video subfolder.
    EXPECT_EQ(box.read_file("home/Downloads/Video/" + *status.name),
              test::LoopbackServer::body(9, 0, size));

    // The program was started in the background: it shows no main window, only the toast of
    // the finished download.
    std::istringstream visible(command_output("xdotool search --onlyvisible --pid " +
                                            std::to_string(desktop) + " 2>/dev/null"));
    for (unsigned long xid = 0; visible >> xid;) {
        EXPECT_EQ(command_output("xdotool getwindowname " + std::to_string(xid)),
                  "Download complete\n");
    }

    EXPECT_EQ(host.wait_exit(), 0);
    ::kill(desktop, SIGTERM);
    EXPECT_TRUE(test::wait_for([&] { return ended(desktop); }, 30s));
}

}  // namespace
}  // namespace quillo::desktop::shell::testing
