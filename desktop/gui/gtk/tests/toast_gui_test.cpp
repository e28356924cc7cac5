#include "desktop/gui/gtk/tests/gui_fixture.h"
// After gtest: X11's macros (None, Bool, ...) would break its headers.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillo::desktop::gui::test {
namespace {

using ToastTest = GuiTest;

std::vector<std::string> net_wm_state(unsigned long window) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64,
                           False, XA_ATOM, &type, &format, &count, &rest, &data) == Success &&
        data != nullptr) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(display, atoms[i]);
            names.emplace_back(name);
            XFree(name);
        }
        XFree(data);
    }
    return names;
}

// WebKit's web processes that this test program started.
std::vector<pid_t> web_process_ids() {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        if (entry.path().filename().string().find_first_not_of("0123456789") !=
            std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(file)), {});
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
            continue;
        }
        const std::string name = stat.substr(open + 1, close - open - 1);
        const long parent = std::atol(stat.c_str() + close + 4);
        if (name == "WebKitWebProces" && parent == ::getpid()) {
            pids.push_back(std::atoi(entry.path().filename().c_str()));
        }
    }
    return pids;
}

std::size_t web_processes() { return web_process_ids().size(); }

TEST_F(ToastTest, ToastsInQuickSuccessionShareTheMainWindowsWebProcess) {
    (void)open(main_spec(), false);
    ASSERT_EQ(web_processes(), 1u);
    // As the shell replaces one toast by the next, faster than a page takes to start.
    std::size_t most = 1;
    constexpr int toasts = 40;
    for (int n = 0; n < toasts; ++n) {
        if (n > 0) {
            ASSERT_TRUE(gui().close("toast-" + std::to_string(n - 1)));
        }
        ASSERT_TRUE(gui().create_window(toast_spec(n)));
        ASSERT_TRUE(gui().show("toast-" + std::to_string(n)));
        (void)spin_until([] { return false; }, 20ms);
        most = std::max(most, web_processes());
    }
    // The last toast's page runs as any window's does.
    wait_posted("toast-" + std::to_string(toasts - 1), "hello");
    EXPECT_EQ(most, 1u);
    EXPECT_EQ(web_processes(), 1u);
}

TEST_F(ToastTest, APageWhoseProcessIsKilledComesBackAndTheNextToastShows) {
    (void)open(main_spec(), false);
    const std::vector<pid_t> first = web_process_ids();
    ASSERT_EQ(first.size(), 1u);
    // As the system does when it runs short of memory.
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);
    wait_posted(main_spec().label, "hello", 2);
    ASSERT_TRUE(gui().create_window(toast_spec(0)));
    ASSERT_TRUE(gui().show("toast-0"));
    wait_posted("toast-0", "hello");
    const std::vector<pid_t> now = web_process_ids();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], first[0]);
}

TEST_F(ToastTest, ToastSitsAboveTheBottomRightCornerWithATransparentFrame) {
    // The screen is 1920 x 1080 with a 40-pixel panel at the bottom (the window manager's
    // margin), at scale 1.
    const std::optional<Monitor> monitor = gui().primary_monitor();
    ASSERT_TRUE(monitor);
    EXPECT_EQ(*monitor, (Monitor{0, 0, 1920, 1040, 1.0}));

    // Placed while still hidden, then shown, as the shell does.
    const Json hello = open(toast_spec(0), false);
    EXPECT_EQ(hello["background"], "rgba(0, 0, 0, 0)");

    // 16 logical pixels from the work area's right and bottom edges.
    const Position where{
        static_cast<int>(monitor->x + monitor->width - 396 * monitor->scale),
        static_cast<int>(monitor->y + monitor->height - 192 * monitor->scale)};
    EXPECT_EQ(where, (Position{1524, 848}));
    ASSERT_TRUE(gui().move_to("toast-0", where));
    ASSERT_TRUE(gui().show("toast-0"));
    ASSERT_TRUE(gui().focus("toast-0"));
    ASSERT_TRUE(spin_until([&] { return mapped("toast-0"); }));
    wait_painted("toast-0");
    const Json facts = page_report("toast-0");
    EXPECT_EQ(facts["width"], 380);
    EXPECT_EQ(facts["height"], 176);

    const std::string geometry = run("xdotool getwindowgeometry " + std::to_string(xid("toast-0")));
    EXPECT_NE(geometry.find("Position: 1524,848"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 380x176"), std::string::npos) << geometry;
    const std::vector<std::string> state = net_wm_state(xid("toast-0"));
    for (const char* wanted : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                               "_NET_WM_STATE_SKIP_PAGER"}) {
        EXPECT_NE(std::find(state.begin(), state.end(), wanted), state.end()) << wanted;
    }
    EXPECT_EQ(std::string(gtk_window_get_title(gtk().gtk_window("toast-0"))), "Download complete");
    EXPECT_FALSE(gtk_window_get_decorated(gtk().gtk_window("toast-0")));

    // Its pixels: the card is opaque, the 4-pixel margin around it is see-through. The page
    // painted while the window was still hidden, so the first frame of the shown window may
    // come from the web process a little after GTK's own draw: take pictures until it is there.
    std::vector<Pixel> pixels;
    int width = 0;
    auto at = [&](int x, int y) { return pixels[static_cast<std::size_t>(y * width + x)]; };
    const guint ticker = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    spin_until(
        [&] {
            window_shot("toast-0", "toast-alpha", &pixels, &width);
            return width == 380 && pixels.size() == 380u * 176u && at(350, 88).a == 255;
        },
        10s);
    g_source_remove(ticker);
    ASSERT_EQ(width, 380);
    ASSERT_EQ(pixels.size(), 380u * 176u);
    // Corners, and the margin's middles (where a scroll bar would show).
    for (const auto& [x, y] : {std::pair{1, 1}, {378, 1}, {1, 174}, {378, 174}, {190, 1},
                               {190, 174}, {2, 88}, {377, 88}}) {
        EXPECT_EQ(at(x, y).a, 0) << "at " << x << "," << y;
    }
    const Pixel card = at(350, 88);  // right of the text
    EXPECT_EQ(card.a, 255);
    EXPECT_NEAR(card.r, 45, 2);
    EXPECT_NEAR(card.g, 51, 2);
    EXPECT_NEAR(card.b, 59, 2);
    screenshot("toast-on-screen");
}

}  // namespace
}  // namespace quillo::desktop::gui::test
