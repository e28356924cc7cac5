// The real program on a display: closing the main window hides it (the process lives on and
// shows the close-to-tray hint once), and a completed download opens the toast at the bottom
// right of the work area, without taking the keys of the window the user types in.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

// Before the X11 headers, whose macros (Status, None...) would break it.
#include "test/support/loopback_server.h"

#include "desktop/shell/tests/desktop_process.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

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

// The visible window of the process with this title, looked for once or for `budget`.
std::optional<unsigned long> find_window(const DesktopProcess& desktop, const std::string& title,
                                         std::chrono::milliseconds budget = 60s) {
    const auto until = std::chrono::steady_clock::now() + budget;
    for (;;) {
        for (auto id : desktop.visible_windows()) {
            if (command_output("xdotool getwindowname " + std::to_string(id)) == title + "\n") {
                return id;
            }
        }
        if (std::chrono::steady_clock::now() >= until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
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

// A window of the test's own with a text field that has the keyboard focus: the window a user
// types in when a download completes. Its keys arrive while the test runs the main loop.
class TypingWindow {
  public:
    TypingWindow() {
        EXPECT_TRUE(gtk_init_check(nullptr, nullptr));
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "Notes");
        gtk_window_set_default_size(GTK_WINDOW(window_), 480, 120);
        gtk_window_move(GTK_WINDOW(window_), 200, 200);
        field_ = gtk_entry_new();
        gtk_container_add(GTK_CONTAINER(window_), field_);
        g_signal_connect(field_, "activate", G_CALLBACK(+[](GtkEntry*, gpointer count) {
                             ++*static_cast<int*>(count);
                         }),
                         &entered_);
        gtk_widget_show_all(window_);
        gtk_widget_grab_focus(field_);
        GdkWindow* gdk = gtk_widget_get_window(window_);
        gtk_window_present_with_time(GTK_WINDOW(window_), gdk_x11_get_server_time(gdk));
    }
    ~TypingWindow() {
        gtk_widget_destroy(window_);
        spin_until([] { return false; }, 0ms);
    }
    TypingWindow(const TypingWindow&) = delete;
    TypingWindow& operator=(const TypingWindow&) = delete;

    unsigned long xid() const { return GDK_WINDOW_XID(gtk_widget_get_window(window_)); }
    std::string text() const { return gtk_entry_get_text(GTK_ENTRY(field_)); }
    // How often Return was pressed in the field.
    int entered() const { return entered_; }

    // Runs the main loop until `done` holds or `budget` passes.
    static bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds budget) {
        const auto until = std::chrono::steady_clock::now() + budget;
        while (!done() && std::chrono::steady_clock::now() < until) {
            if (!g_main_context_iteration(nullptr, FALSE)) {
                std::this_thread::sleep_for(5ms);
            }
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
    }

  private:
    GtkWidget* window_ = nullptr;
    GtkWidget* field_ = nullptr;
    int entered_ = 0;
};

// The window the window manager gave the focus to.
unsigned long active_window() {
    return std::strtoul(command_output("xdotool getactivewindow 2>/dev/null").c_str(), nullptr, 10);
}

// Makes a recording program the desktop's default one for PDF files, as a user's desktop
// would have it; the file it writes each path it is asked to open to.
fs::path install_recording_opener() {
    const fs::path home = env_or("HOME", "/nonexistent");
    const fs::path record = home / "opened.txt";
    const fs::path script = home / "record-open";
    std::ofstream(script) << "#!/bin/sh\nfor f in \"$@\"; do printf '%s\\n' \"$f\" >> '"
                          << record.string() << "'; done\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path applications = data_home() / "applications";
    fs::create_directories(applications);
    std::ofstream(applications / "test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test recorder\nExec=" << script.string()
        << " %f\nMimeType=application/pdf;\nNoDisplay=true\n";
    std::ofstream(fs::path(env_or("XDG_CONFIG_HOME", "/nonexistent")) / "mimeapps.list")
        << "[Default Applications]\napplication/pdf=test-recorder.desktop\n";
    fs::remove(record);
    return record;
}

TEST(ShellWindows, KeysTypedInAnotherWindowNeverReachTheToastButAClickOnOpenOpensTheFile) {
    prepare_store(data_folder());
    const fs::path opened = install_recording_opener();
    test::LoopbackServer server;
    server.serve("/manual.pdf", {.size = 64 * 1024});
    const fs::path file = fs::path(env_or("HOME", "/nonexistent")) / "Downloads" / "manual.pdf";

    // The user types in a window of another program; the download runs in the background.
    TypingWindow notes;
    ASSERT_TRUE(TypingWindow::spin_until([&] { return active_window() == notes.xid(); }, 30s));
    DesktopProcess desktop({"--background", server.url("/manual.pdf")}, log_file("keys"));
    std::optional<unsigned long> toast;
    ASSERT_TRUE(TypingWindow::spin_until(
        [&] { return (toast = find_window(desktop, "Download complete", 0ms)).has_value(); }, 60s))
        << read_text(output_dir() / "keys.log");
    // Its card drawn, with Open on it.
    EXPECT_TRUE(TypingWindow::spin_until([&] { return window_shot(*toast, {}).size() > 16; }, 30s));
    EXPECT_EQ(active_window(), notes.xid());

    // Return and space, meant for the field, go there.
    (void)command_output("xdotool key --clearmodifiers Return space");
    EXPECT_TRUE(TypingWindow::spin_until(
        [&] { return notes.entered() == 1 && notes.text() == " "; }, 30s))
        << notes.entered() << " '" << notes.text() << "'";
    EXPECT_EQ(active_window(), notes.xid());
    EXPECT_TRUE(find_window(desktop, "Download complete", 0ms));
    EXPECT_FALSE(fs::exists(opened));
    screen_shot("toast-beside-the-typing-window.png");

    // A click on Open, at the left of the card's action row, still opens the file.
    (void)command_output("xdotool mousemove 1579 948 click 1");
    ASSERT_TRUE(TypingWindow::spin_until([&] { return fs::exists(opened); }, 30s))
        << read_text(output_dir() / "keys.log");
    EXPECT_EQ(read_text(opened), file.string() + "\n");
    EXPECT_TRUE(TypingWindow::spin_until(
        [&] { return !find_window(desktop, "Download complete", 0ms); }, 30s));
    EXPECT_EQ(desktop.terminate(), 0);
}

}  // namespace
}  // namespace quillo::desktop::shell::testing
