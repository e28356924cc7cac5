// The real program on a display: its window, a start in the background, a second start, and a
// start that cannot open its database.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <vector>

#include "core/queue.h"
#include "desktop/shell/tests/desktop_process.h"

namespace quillo::desktop::shell::testing {
namespace {

constexpr const char* dead_link = "http://127.0.0.1:9/report.pdf";

// The page's surface in the light theme. GTK's own window background is a grey, so the
// window counts as painted once the web view has drawn some of that colour.
constexpr unsigned page_surface = 0xffffff;

// Waits until the web view has painted, and keeps a shot of it.
bool wait_painted(unsigned long xid, const fs::path& file, std::chrono::milliseconds budget = 60s) {
    const auto until = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < until) {
        if (window_shot(xid, {}).contains(page_surface)) {
            (void)window_shot(xid, file);
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    (void)window_shot(xid, file);
    return false;
}

TEST(Program, ShowsThePageAtItsSizeAndQuitsOnTerm) {
    prepare_store(data_folder());
    DesktopProcess desktop({dead_link}, log_file("window"));
    const auto xid = desktop.wait_window();
    ASSERT_TRUE(xid) << read_text(output_dir() / "window.log");
    std::printf("start to the window mapped: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - desktop.started())
                                           .count()));
    EXPECT_EQ(window_size(*xid), std::make_pair(1100, 700));
    EXPECT_TRUE(wait_painted(*xid, output_dir() / "main-window.png"));
    const auto paint = std::chrono::steady_clock::now() - desktop.started();
    const auto paint_ms = std::chrono::duration_cast<std::chrono::milliseconds>(paint).count();
    RecordProperty("start_to_paint_ms", std::to_string(paint_ms));
    std::printf("start to the page's first paint: %lld ms\n", static_cast<long long>(paint_ms));
    // Then the page draws its content on it.
    EXPECT_TRUE(test::wait_for([&] { return window_shot(*xid, {}).size() > 8; }, 30s));
    (void)window_shot(*xid, output_dir() / "main-window-content.png");
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(desktop.terminate(), 0);
    std::printf("quit on SIGTERM: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));

    // The link of the command line was added.
    auto manager = open_store(data_folder() / "quillo.db");
    ASSERT_TRUE(manager);
    auto jobs = core::list_jobs(**manager);
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ(jobs->at(0).url, dead_link);
}

// The window's _NET_WM_ICON as xprop reads it: each picture's width, height and pixels
// (ARGB, rows from the top), by its width.
std::map<int, std::pair<int, std::vector<std::uint32_t>>> window_icons(unsigned long xid) {
    // xprop shows only the first 250000 bytes of a property unless told more.
    const std::string text = command_output("xprop -len 4000000 -id " + std::to_string(xid) +
                                          " -notype 32c _NET_WM_ICON");
    std::vector<std::uint32_t> numbers;
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        return {};
    }
    std::istringstream in(text.substr(equals + 1));
    for (std::string item; std::getline(in, item, ',');) {
        numbers.push_back(static_cast<std::uint32_t>(std::stoul(item)));
    }
    std::map<int, std::pair<int, std::vector<std::uint32_t>>> icons;
    for (std::size_t at = 0; at + 2 <= numbers.size();) {
        const int width = static_cast<int>(numbers[at]);
        const int height = static_cast<int>(numbers[at + 1]);
        const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        if (at + 2 + count > numbers.size()) {
            break;
        }
        icons[width] = {height, {numbers.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                 numbers.begin() + static_cast<std::ptrdiff_t>(at + 2 + count)}};
        at += 2 + count;
    }
    return icons;
}

TEST(Program, ItsWindowShowsTheProgramsOwnIcon) {
    prepare_store(data_folder());
    DesktopProcess desktop({}, log_file("icon"));
    const auto xid = desktop.wait_window();
    ASSERT_TRUE(xid) << read_text(output_dir() / "icon.log");
    std::map<int, std::pair<int, std::vector<std::uint32_t>>> icons;
    ASSERT_TRUE(test::wait_for([&] { return (icons = window_icons(*xid)).size() == 3; }, 30s))
        << icons.size();
    for (const int size : {32, 128, 256}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(icons.contains(size));
        EXPECT_EQ(icons[size].first, size);
        // The very picture the build rendered beside the program, pixel for pixel.
        const fs::path file = built_desktop.parent_path() / "icons/hicolor" /
                              (std::to_string(size) + "x" + std::to_string(size)) /
                              "apps/app.quillo.desktop.png";
        GdkPixbuf* png = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        ASSERT_NE(png, nullptr) << file;
        ASSERT_EQ(gdk_pixbuf_get_n_channels(png), 4);
        const guchar* pixels = gdk_pixbuf_get_pixels(png);
        const int stride = gdk_pixbuf_get_rowstride(png);
        int differing = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const guchar* p = pixels + y * stride + x * 4;
                const std::uint32_t argb = std::uint32_t(p[3]) << 24 | std::uint32_t(p[0]) << 16 |
                                           std::uint32_t(p[1]) << 8 | p[2];
                differing += icons[size].second[static_cast<std::size_t>(y * size + x)] != argb;
            }
        }
        g_object_unref(png);
        EXPECT_EQ(differing, 0);
    }
    // The window manager draws it in the title bar: a shot of the screen once the page shows.
    EXPECT_TRUE(wait_painted(*xid, {}));
    EXPECT_TRUE(test::wait_for([&] { return window_shot(*xid, {}).size() > 8; }, 30s));
    (void)window_shot(gdk_x11_get_default_root_xwindow(), output_dir() / "icon-screen.png");
    EXPECT_EQ(desktop.terminate(), 0);
}

TEST(Program, InTheBackgroundUntilASecondStartHandsItsLinkOver) {
    prepare_store(data_folder());
    DesktopProcess first({"--background"}, log_file("background"));
    // The registration is written after the window would have been shown.
    const auto manifest = data_folder() / "native-messaging" / "app.quillo.bridge.json";
    ASSERT_TRUE(test::wait_for([&] { return fs::exists(manifest); }, 60s))
        << read_text(output_dir() / "background.log");
    EXPECT_TRUE(first.visible_windows().empty());

    DesktopProcess second({"https://127.0.0.1:9/second.iso"}, log_file("second"));
    EXPECT_EQ(second.wait_exit(), 0) << read_text(output_dir() / "second.log");
    // The running copy shows its window for the hand-over.
    const auto xid = first.wait_window();
    ASSERT_TRUE(xid);
    EXPECT_TRUE(wait_painted(*xid, output_dir() / "after-second-start.png"));
    EXPECT_EQ(first.terminate(), 0);

    auto manager = open_store(data_folder() / "quillo.db");
    ASSERT_TRUE(manager);
    auto jobs = core::list_jobs(**manager);
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ(jobs->at(0).url, "https://127.0.0.1:9/second.iso");
}

TEST(Program, ADatabaseThatCannotBeOpenedEndsWith101AndNoWindow) {
    fs::remove_all(data_folder());
    fs::create_directories(data_folder() / "quillo.db");
    DesktopProcess desktop({}, log_file("broken-store"));
    EXPECT_EQ(desktop.wait_exit(), 101);
    const auto text = read_text(output_dir() / "broken-store.log");
    EXPECT_NE(text.find("database"), std::string::npos) << text;
}

}  // namespace
}  // namespace quillo::desktop::shell::testing
