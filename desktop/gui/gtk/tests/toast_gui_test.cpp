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
#include <optional>
#include <string>
#include <vector>

#include "test/support/processes.h"

namespace quillo::desktop::gui::test {
namespace {

using ToastTest = GuiTest;

// The 32-bit items of the window's property of that type (none when it has no such property).
std::vector<unsigned long> property(unsigned long window, const char* name, Atom kind) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, kind,
                           &type, &format, &count, &rest, &data) == Success &&
        data != nullptr) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
        XFree(data);
    }
    return items;
}

std::vector<std::string> net_wm_state(unsigned long window) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    std::vector<std::string> names;
    for (const unsigned long atom : property(window, "_NET_WM_STATE", XA_ATOM)) {
        char* name = XGetAtomName(display, atom);
        names.emplace_back(name);
        XFree(name);
    }
    return names;
}

// WebKit's web processes that this test program started.
std::vector<pid_t> web_process_ids() {
    std::vector<pid_t> pids;
    for (const pid_t pid : ::quillo::test::process_ids()) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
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
            pids.push_back(pid);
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

// Whether the X window is mapped, whatever became of its label.
bool viewable(unsigned long window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), window,
                                &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

TEST_F(ToastTest, ANewToastShowsOnceItsPageHasLoadedAndTheNextToastsTakeThatPage) {
    (void)open(main_spec(), false);
    ASSERT_TRUE(gui().create_window(toast_spec(0)));
    ASSERT_TRUE(gui().show("toast-0"));
    // Drawn while its page loads, it would hold the main thread until the page had drawn.
    EXPECT_EQ(gui().is_visible("toast-0"), false);
    ASSERT_TRUE(spin_until([&] { return mapped("toast-0"); }));
    wait_posted("toast-0", "hello");
    EXPECT_EQ(posted("toast-0", "hello")[0]["drives"], 1);
    WebKitWebView* page = gtk().web_view("toast-0");
    const unsigned long window = xid("toast-0");
    // On the screen once the window manager has framed it.
    ASSERT_TRUE(spin_until([&] { return viewable(window); }));

    // The newest replaces it, as the shell does: its window and document, the next download's
    // fragment, and never unmapped on the way.
    ASSERT_TRUE(gui().close("toast-0"));
    EXPECT_EQ(gui().window_labels(), std::vector<std::string>{"main"});
    ASSERT_TRUE(gui().create_window(toast_spec(1)));
    EXPECT_EQ(gtk().web_view("toast-1"), page);
    EXPECT_EQ(xid("toast-1"), window);
    ASSERT_TRUE(gui().show("toast-1"));
    EXPECT_EQ(gui().is_visible("toast-1"), true);
    wait_posted("toast-1", "hello");
    const Json hello = posted("toast-1", "hello")[0];
    EXPECT_EQ(hello["drives"], 2);
    EXPECT_EQ(hello["href"], "app://localhost/" + toast_spec(1).page);
    EXPECT_TRUE(viewable(window));
    EXPECT_EQ(std::string(gtk_window_get_title(gtk().gtk_window("toast-1"))), "Download complete");
    // It talks as the new window.
    EXPECT_EQ(page_report("toast-1")["href"], "app://localhost/" + toast_spec(1).page);

    // Closed with none to follow, it goes from the screen; a later toast brings it back.
    ASSERT_TRUE(gui().close("toast-1"));
    ASSERT_TRUE(spin_until([&] { return !viewable(window); }));
    ASSERT_TRUE(gui().create_window(toast_spec(2)));
    ASSERT_TRUE(gui().show("toast-2"));
    ASSERT_TRUE(spin_until([&] { return mapped("toast-2"); }));
    wait_posted("toast-2", "hello");
    EXPECT_EQ(posted("toast-2", "hello")[0]["drives"], 3);
    EXPECT_EQ(web_processes(), 1u);
    EXPECT_EQ(gui().window_labels(), (std::vector<std::string>{"main", "toast-2"}));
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

// The one item of the window's property of that type.
std::optional<unsigned long> cardinal(unsigned long window, const char* name, Atom kind) {
    const std::vector<unsigned long> items = property(window, name, kind);
    return items.size() == 1 ? std::optional(items[0]) : std::nullopt;
}

// The window that the window manager gave the focus to (GTK puts the X input focus on a child
// window of its own).
unsigned long active_window() {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    return cardinal(DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW).value_or(0);
}

// The time of the last user action in the window, which a window manager weighs against the
// focused window's when it maps the window: 0 asks it not to give the window the focus. GTK
// writes it on a child window of its own for window managers that read it there, else on the
// window itself.
std::optional<unsigned long> user_time(unsigned long window) {
    if (const auto holder = cardinal(window, "_NET_WM_USER_TIME_WINDOW", XA_WINDOW)) {
        if (const auto time = cardinal(*holder, "_NET_WM_USER_TIME", XA_CARDINAL)) {
            return time;
        }
    }
    return cardinal(window, "_NET_WM_USER_TIME", XA_CARDINAL);
}

TEST_F(ToastTest, AToastComesUpWithoutTheFocusOfTheWindowTypedInYetTakesItOnAClick) {
    // The window the user types in has the focus.
    (void)open(main_spec());
    ASSERT_TRUE(gui().focus("main"));
    ASSERT_TRUE(spin_until([&] { return active_window() == xid("main"); }));
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(gtk().gtk_window("main")); }));

    (void)open(toast_spec(0), false);
    ASSERT_TRUE(gui().move_to("toast-0", Position{1524, 848}));
    ASSERT_TRUE(gui().show("toast-0"));
    ASSERT_TRUE(spin_until([&] { return mapped("toast-0"); }));
    wait_painted("toast-0");
    // The window manager decides about the focus as it maps the window; a moment more lets a
    // focus it gave reach us.
    (void)spin_until([] { return false; }, 300ms);
    EXPECT_EQ(active_window(), xid("main"));
    // Window managers that focus every new window (metacity does, openbox does not always) are
    // told not to.
    EXPECT_EQ(user_time(xid("toast-0")), 0ul);
    EXPECT_TRUE(gtk_window_is_active(gtk().gtk_window("main")));
    EXPECT_FALSE(gtk_window_is_active(gtk().gtk_window("toast-0")));
    screenshot("toast-beside-the-focused-window");

    // Keys typed now are the other window's.
    run("xdotool key --clearmodifiers Return space");
    wait_posted("main", "key", 2);
    EXPECT_EQ(posted("main", "key")[0]["key"], "Enter");
    EXPECT_EQ(posted("main", "key")[1]["key"], " ");
    EXPECT_TRUE(posted("toast-0", "key").empty());
    EXPECT_TRUE(posted("toast-0", "focused").empty());

    // Not a window that refuses the focus: a click gives it, and the page hears of it.
    run("xdotool mousemove 1700 930 click 1");
    ASSERT_TRUE(spin_until([&] { return active_window() == xid("toast-0"); }));
    wait_posted("toast-0", "focused");
    run("xdotool key --clearmodifiers space");
    wait_posted("toast-0", "key");
    EXPECT_EQ(posted("main", "key").size(), 2u);

    // The next toast takes this window, which the user's click marked; it too comes up
    // without the focus.
    ASSERT_TRUE(gui().close("toast-0"));
    ASSERT_TRUE(gui().focus("main"));
    ASSERT_TRUE(spin_until([&] { return active_window() == xid("main"); }));
    ASSERT_TRUE(gui().create_window(toast_spec(1)));
    ASSERT_TRUE(gui().move_to("toast-1", Position{1524, 848}));
    ASSERT_TRUE(gui().show("toast-1"));
    ASSERT_TRUE(spin_until([&] { return mapped("toast-1"); }));
    (void)spin_until([] { return false; }, 300ms);
    EXPECT_EQ(active_window(), xid("main"));
    EXPECT_EQ(user_time(xid("toast-1")), 0ul);
    run("xdotool key --clearmodifiers Return");
    wait_posted("main", "key", 3);
    EXPECT_EQ(posted("toast-1", "key").size(), 0u);
}

}  // namespace
}  // namespace quillo::desktop::gui::test
