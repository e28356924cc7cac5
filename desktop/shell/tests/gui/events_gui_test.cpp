// The real program on a display: closing the main window hides it (the process lives on and
// shows the close-to-tray hint once), and a completed download opens the toast at the bottom
// right of the work area.

#include <gtest/gtest.h>

#include <sstream>

// Before the X11 headers, whose macros (Status, None...) would break it.
#include "test/support/loopback_server.h"

#include "desktop/shell/tests/desktop_process.h"

#include <dlfcn.h>

namespace quillo::desktop::shell::testing {
namespace {

// The window as xwininfo reports it: "Map State", "Absolute upper-left X", ...
std::string window_info(unsigned long xid, const std::string& field) {
    std::istringstream lines(command_output("xwininfo -id " + std::to_string(xid) + " 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(field + ": ");
        if (at != std::string::npos) {
            return line.substr(at + field.size() + 2);
        }
    }
    return {};
}

bool mapped(unsigned long xid) { return window_info(xid, "Map State") == "IsViewable"; }

// What a window manager sends for the close box. The client message goes out through the X
// library that GDK has loaded (this binary links GDK only).
void send_close_request(unsigned long xid) {
    ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
    GdkDisplay* gdk = gdk_display_get_default();
    Display* display = gdk_x11_display_get_xdisplay(gdk);
    using SendEvent = int (*)(Display*, Window, int, long, XEvent*);
    auto send = reinterpret_cast<SendEvent>(dlsym(RTLD_DEFAULT, "XSendEvent"));
    ASSERT_NE(send, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(gdk, "WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] =
        static_cast<long>(gdk_x11_get_xatom_by_name_for_display(gdk, "WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    send(display, xid, False, NoEventMask, &event);
    gdk_display_flush(gdk);
}

// The visible window of the process with this title.
std::optional<unsigned long> find_window(const DesktopProcess& desktop, const std::string& title,
                                         std::chrono::milliseconds budget = 60s) {
    const auto until = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < until) {
        for (auto id : desktop.visible_windows()) {
            if (command_output("xdotool getwindowname " + std::to_string(id)) == title + "\n") {
                return id;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// The window's top-left corner on the screen.
std::pair<int, int> window_position(unsigned long xid) {
    return {std::atoi(window_info(xid, "Absolute upper-left X").c_str()),
            std::atoi(window_info(xid, "Absolute upper-left Y").c_str())};
}

void screen_shot(const std::string& name) {
    (void)window_shot(gdk_x11_get_default_root_xwindow(), output_dir() / name);
}

TEST(ShellWindows, ClosingTheMainWindowHidesItAndShowsTheHintOnce) {
    prepare_store(data_folder());
    DesktopProcess desktop({}, log_file("close"));
    const auto xid = desktop.wait_window();
    ASSERT_TRUE(xid) << read_text(output_dir() / "close.log");
    // The web view has drawn the page's white surface (GTK's own background is a grey).
    ASSERT_TRUE(test::wait_for([&] { return window_shot(*xid, {}).contains(0xffffff); }, 60s));
    (void)window_shot(*xid, output_dir() / "before-close.png");

    send_close_request(*xid);
    ASSERT_TRUE(test::wait_for([&] { return !mapped(*xid); }, 30s));
    const auto hint = find_window(desktop, "Brastow Downloader keeps downloading");
    ASSERT_TRUE(hint) << read_text(output_dir() / "close.log");
    // The dialog's text painted, for the shot.
    EXPECT_TRUE(test::wait_for([&] { return window_shot(*hint, {}).size() > 4; }, 30s));
    screen_shot("close-hint.png");
    EXPECT_EQ(desktop.wait_exit(0ms), std::nullopt) << "the program ended on close";

    // Answered OK: the hint goes, the window stays hidden, the program lives on.
    send_close_request(*hint);
    ASSERT_TRUE(test::wait_for([&] { return !mapped(*hint); }, 30s));
    EXPECT_FALSE(mapped(*xid));
    EXPECT_EQ(desktop.wait_exit(0ms), std::nullopt);
    screen_shot("after-close.png");
    EXPECT_EQ(desktop.terminate(), 0);

    // Closed without a button: the hint is silenced for later runs.
    auto manager = open_store(data_folder() / "quillo.db");
    ASSERT_TRUE(manager);
    auto silenced = core::get_app_setting(**manager, "tray_hint_off");
    ASSERT_TRUE(silenced);
    EXPECT_EQ(*silenced, std::optional<std::string>("1"));
}

TEST(ShellWindows, ACompletedDownloadOpensTheToastAtTheBottomRight) {
    prepare_store(data_folder());
    fs::create_directories(env_or("HOME", "/nonexistent") + std::string("/Downloads"));
    test::LoopbackServer server;
    server.serve("/report.pdf", {.size = 64 * 1024});
    DesktopProcess desktop({server.url("/report.pdf")}, log_file("toast"));
    const auto toast = find_window(desktop, "Download complete");
    ASSERT_TRUE(toast) << read_text(output_dir() / "toast.log");
    // The work area is the screen less the window manager's bottom margin of 40 pixels:
    // (0, 0, 1920, 1040) at scale 1, so the corner is at (1920 - 396, 1040 - 192).
    EXPECT_EQ(window_position(*toast), std::make_pair(1524, 848));
    EXPECT_EQ(window_size(*toast), std::make_pair(380, 176));
    // The page's card with the file's name (more than the plain surface), for the shot.
    EXPECT_TRUE(test::wait_for([&] { return window_shot(*toast, {}).size() > 16; }, 30s));
    (void)window_shot(*toast, output_dir() / "toast.png");
    screen_shot("toast-screen.png");
    EXPECT_EQ(desktop.terminate(), 0);
}

}  // namespace
}  // namespace quillo::desktop::shell::testing
