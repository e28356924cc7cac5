// The real program on a display: its window, a start in the background, a second start, and a
// start that cannot open its database.

#include <gtest/gtest.h>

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
