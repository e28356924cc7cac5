#include "desktop/gui/gtk/tests/gui_fixture.h"
// After gtest: X11's macros (None, Bool, ...) would break its headers.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <string>

namespace quillo::desktop::gui::test {
namespace {

using WindowTest = GuiTest;

TEST_F(WindowTest, MainWindowShowsThePageAtItsSize) {
    const Json hello = open(main_spec());
    EXPECT_EQ(hello["width"], 1100);
    EXPECT_EQ(hello["height"], 700);
    EXPECT_EQ(hello["href"], "app://localhost/index.html");
    EXPECT_EQ(hello["background"], "rgb(31, 111, 235)") << "the style sheet did not load";
    EXPECT_EQ(hello["storage"], "kept") << "local storage needs the scheme to count as secure";
    EXPECT_EQ(hello["inlineRan"], "undefined") << "the policy let an inline script run";

    // The user cannot make it smaller than its minimum: the window manager is told so.
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display, xid("main"), &hints, &supplied));
    ASSERT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 720);
    EXPECT_EQ(hints.min_height, 460);

    wait_painted("main");
    screenshot("main-1100x700");
}

TEST_F(WindowTest, HiddenWindowsAreUnmapped) {
    open(main_spec(), false);
    EXPECT_EQ(gui().is_visible("main"), false);
    EXPECT_FALSE(mapped("main"));
    const std::string search = "xdotool search --onlyvisible --name '^Quillo main window$'";
    EXPECT_EQ(run(search), "") << "created hidden, yet on the screen";

    ASSERT_TRUE(gui().show("main"));
    ASSERT_TRUE(spin_until([&] { return mapped("main"); }));
    // The window manager maps its frame around the window a moment later, and only then is
    // the window viewable; on a loaded machine that moment can come after the first look.
    std::string found;
    EXPECT_TRUE(spin_until(
        [&] {
            found = run(search);
            return found == std::to_string(xid("main")) + "\n";
        },
        10s))
        << found;

    ASSERT_TRUE(gui().hide("main"));
    gdk_display_sync(gdk_display_get_default());
    EXPECT_EQ(gui().is_visible("main"), false);
    EXPECT_EQ(run(search), "") << "hidden, yet on the screen";
    // Hidden, not gone: the page still answers.
    EXPECT_EQ(page_report("main")["href"], "app://localhost/index.html");
}

TEST_F(WindowTest, TheCloseBoxAsksTheHandler) {
    on_window_event = [this](const WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::close_requested && event.label == "main") {
            (void)gui().hide("main");
            return EventAnswer::prevent_close;
        }
        return EventAnswer::proceed;
    };
    open(main_spec());
    open(toast_spec(0));
    ASSERT_TRUE(spin_until([&] { return mapped("main") && mapped("toast-0"); }));

    auto close_requests = [&] {
        std::size_t n = 0;
        for (const auto& e : window_events) {
            n += e.kind == WindowEvent::Kind::close_requested ? 1 : 0;
        }
        return n;
    };
    send_close_request(xid("main"));
    ASSERT_TRUE(spin_until([&] { return close_requests() == 1; }));
    EXPECT_EQ(gui().is_visible("main"), false);
    EXPECT_EQ(gui().window_labels().size(), 2u) << "the main window must stay";

    const unsigned long toast = xid("toast-0");
    send_close_request(toast);
    ASSERT_TRUE(spin_until([&] { return close_requests() == 2; }));
    EXPECT_EQ(gui().window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(gui().is_visible("toast-0"), std::unexpected(GuiError::no_such_window));
    EXPECT_TRUE(spin_until(
        [&] { return run("xdotool search --onlyvisible --name '^Download complete$'").empty(); }));

    // The page's own close takes the same road (the page is gone before it could report).
    open(toast_spec(1));
    page_does("toast-1", Json{{"do", "call"}, {"cmd", "frame:window.close"}, {"args", Json::object()}});
    ASSERT_TRUE(spin_until([&] { return close_requests() == 3; }));
    EXPECT_EQ(window_events.back().label, "toast-1");
    EXPECT_EQ(gui().window_labels(), std::vector<std::string>{"main"});
}

TEST_F(WindowTest, FocusChangesReachTheHandler) {
    open(main_spec());
    open(toast_spec(0));
    auto focused = [&](const std::string& label) {
        for (auto e = window_events.rbegin(); e != window_events.rend(); ++e) {
            if (e->kind == WindowEvent::Kind::focus_changed && e->label == label) {
                return e->focused;
            }
        }
        return false;
    };
    ASSERT_TRUE(gui().focus("main"));
    ASSERT_TRUE(spin_until([&] { return focused("main"); }));
    const std::size_t focused_before = posted("toast-0", "focused").size();
    const std::size_t blurred_before = posted("toast-0", "blurred").size();
    ASSERT_TRUE(gui().focus("toast-0"));
    ASSERT_TRUE(spin_until([&] { return focused("toast-0") && !focused("main"); }));
    // The web process hears of focus changes a moment after the window: one taken back before
    // the page ever had it would never reach the page as lost.
    wait_posted("toast-0", "focused", focused_before + 1);
    // The page itself learns that its window lost the focus (the toast closes on it).
    ASSERT_TRUE(gui().focus("main"));
    ASSERT_TRUE(spin_until([&] { return focused("main") && !focused("toast-0"); }));
    wait_posted("toast-0", "blurred", blurred_before + 1);
}

}  // namespace
}  // namespace quillo::desktop::gui::test
