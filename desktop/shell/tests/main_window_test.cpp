/*
 * Tests the shell's main window and tray over the fake window layer: the tray menu and icon
 * showing the window, closing that hides it with a once-per-run hint, focus checks, Pause all and
 * Quit. The fixture opens a shell with a download manager, routes the main window's events to
 * `windows_` and builds the tray. Work that `windows_` hands off the main thread goes through
 * `runner()`, which either runs it at once or queues it in `kept_`, so a test can look at the
 * state before that work runs. Quit is bounded by `quit_stop_limit` on the fixture's fake clock.
 */
#include "desktop/shell/main_window.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "core/control.h"
#include "desktop/app/app_settings.h"
#include "desktop/shell/tests/events_fixture.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::shell::testing {
namespace {

using namespace std::chrono_literals;
using store::DownloadState;

class MainWindowTest : public EventsFixture {
  protected:
    // The manager from `open_shell` goes into the app state before any window event can reach
    // `windows_`, and the tray is built last, so every test starts with exactly one tray.
    void SetUp() override {
        open_shell();
        app_->manager = manager_;
        open_main_window(gui_, [this](const gui::WindowEvent& event) {
            return windows_.on_window_event(event);
        });
        ASSERT_TRUE(windows_.build_tray("quillo"));
    }

    // Work handed off the main thread runs at once, unless the test keeps it for later.
    TaskRunner runner() {
        // Every hand-off is counted, kept or not, so tests can tell how many tasks left the main
        // thread even when none of them has run.
        return [this](std::move_only_function<void()> task) {
            ++tasks_run_;
            if (keep_tasks_) {
                kept_.push_back(std::move(task));
            } else {
                task();
            }
        };
    }

    gui::FakeGui gui_;
    std::shared_ptr<AppState> app_ = std::make_shared<AppState>();
    int tasks_run_ = 0;
    int focus_checks_ = 0;
    bool keep_tasks_ = false;
    std::deque<std::move_only_function<void()>> kept_;
    // Declared after `gui_`, `app_` and the counters, because members are built in declaration
    // order and this one takes `gui_`'s address and a copy of `app_`.
    ShellWindows windows_{{.gui = &gui_,
                           .app = app_,
                           .run_task = runner(),
                           .on_focus = [this] { ++focus_checks_; },
                           .quit_limit = quit_stop_limit}};
};

TEST_F(MainWindowTest, TrayMenuAndIconShowTheWindow) {
    const auto tray = gui_.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "main");
    EXPECT_EQ(tray->icon, "quillo");
    // While a tray exists a second build is refused, and the tray it shows is still the first one.
    EXPECT_FALSE(windows_.build_tray("quillo"));
    EXPECT_EQ(tray->title, "Brastow Downloader");
    ASSERT_EQ(tray->items.size(), 3u);
    const std::pair<std::string, std::string> items[] = {
        {"show", "Show Brastow Downloader"}, {"pause_all", "Pause all"}, {"quit", "Quit"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tray->items[i].id, items[i].first);
        EXPECT_EQ(tray->items[i].text, items[i].second);
    }
    EXPECT_EQ(tray->secondary_activate_item, "show");

    // The window is minimized first, so Show must unminimize it as well; the log is then cleared,
    // so only Show's steps are compared.
    gui_.user_minimizes("main");
    gui_.clear_log();
    gui_.user_clicks_tray_item("show");
    EXPECT_EQ(gui_.log(),
              (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    EXPECT_TRUE(gui_.window("main")->visible);
    EXPECT_FALSE(gui_.window("main")->minimized);
    (void)gui_.hide("main");
    gui_.user_activates_tray();
    EXPECT_TRUE(gui_.window("main")->visible);
    gui_.user_clicks_tray_item("no_such_item");
    // Tray clicks and activation are handled on the main thread without a hand-off, and an unknown
    // item id is ignored.
    EXPECT_EQ(tasks_run_, 0);

    // From another thread the show is posted to the main thread.
    (void)gui_.hide("main");
    // From another thread the show is only queued: the window stays hidden until `drain` runs the
    // posted work.
    std::jthread([this] { post_show_main_window(gui_); }).join();
    EXPECT_FALSE(gui_.window("main")->visible);
    gui_.drain();
    EXPECT_TRUE(gui_.window("main")->visible);
}

TEST_F(MainWindowTest, ClosingHidesTheWindowWithOneHintPerRun) {
    show_main_window(gui_);
    // `false` means the close is refused; the window survives, hidden, and the hint dialog opens
    // after `drain`.
    EXPECT_FALSE(gui_.user_closes("main"));
    gui_.drain();
    EXPECT_TRUE(gui_.window("main"));
    EXPECT_FALSE(gui_.window("main")->visible);
    const auto dialogs = gui_.open_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Brastow Downloader keeps downloading");
    EXPECT_EQ(dialogs[0].message,
              "Brastow Downloader is still running in the notification area, so your downloads "
              "continue. Use Quit in the tray menu to exit.");
    EXPECT_EQ(dialogs[0].confirm_label, "OK");
    EXPECT_EQ(dialogs[0].cancel_label, "Don't show again");
    EXPECT_TRUE(app_->hint_shown.load());

    // `hint_shown` is already set, so this second close in the same run hides the window but adds
    // no dialog.
    show_main_window(gui_);
    EXPECT_FALSE(gui_.user_closes("main"));
    gui_.drain();
    EXPECT_FALSE(gui_.window("main")->visible);
    EXPECT_EQ(gui_.open_dialogs().size(), 1u);
    // The setting is read off the main thread, once per close.
    EXPECT_EQ(tasks_run_, 2);

    // Toasts close for real; the hint is not affected.
    ASSERT_TRUE(gui_.create_window(
        window_spec("toast-0", "index.html#toast=x", gui::WindowKind::toast)));
    // A toast's close is allowed and reads no setting, so no task is handed off.
    EXPECT_TRUE(gui_.user_closes("toast-0"));
    gui_.drain();
    EXPECT_EQ(gui_.open_dialogs().size(), 1u);
    EXPECT_EQ(tasks_run_, 2);
}

// OK leaves the setting unset; both "Don't show again" and dismissing the dialog store "1".
TEST_F(MainWindowTest, OnlyOkKeepsTheHintForLaterRuns) {
    const struct {
        gui::DialogAnswer answer;
        std::optional<std::string> stored;
    } cases[] = {
        {gui::DialogAnswer::confirm, std::nullopt},
        {gui::DialogAnswer::cancel, "1"},
        {gui::DialogAnswer::dismissed, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        set_app(app_flags::tray_hint_off.key, std::nullopt);
        app_->hint_shown = false;  // a new run
        EXPECT_FALSE(gui_.user_closes("main"));
        gui_.drain();
        ASSERT_TRUE(gui_.user_answers_dialog(c.answer));
        EXPECT_EQ(app_setting(app_flags::tray_hint_off.key), c.stored);
    }

    // Silenced by exactly "1" only.
    const struct {
        std::optional<std::string_view> stored;
        std::size_t dialogs;
    } silenced[] = {{"1", 0}, {"true", 1}, {"0", 1}};
    // Each case answers every open dialog at its end, so the next case counts only its own.
    for (const auto& c : silenced) {
        SCOPED_TRACE(c.stored.value_or("missing"));
        set_app(app_flags::tray_hint_off.key, c.stored);
        app_->hint_shown = false;
        EXPECT_FALSE(gui_.user_closes("main"));
        gui_.drain();
        EXPECT_EQ(gui_.open_dialogs().size(), c.dialogs);
        while (gui_.user_answers_dialog(gui::DialogAnswer::confirm)) {
        }
    }
}

TEST_F(MainWindowTest, FocusChecksRunOffTheMainThreadForEveryWindow) {
    // Tasks are kept, not run: of the three focus changes, only the two that gain focus queue a
    // check.
    keep_tasks_ = true;
    gui_.user_focuses("main", true);
    gui_.user_focuses("main", false);
    ASSERT_TRUE(gui_.create_window(window_spec("toast-3", "index.html#toast=x")));
    gui_.user_focuses("toast-3", true);
    // Nothing ran on the main thread's handler itself.
    EXPECT_EQ(focus_checks_, 0);
    EXPECT_EQ(kept_.size(), 2u);
    while (!kept_.empty()) {
        kept_.front()();
        kept_.pop_front();
    }
    EXPECT_EQ(focus_checks_, 2);
}

// Running, queued and waiting-to-retry downloads are paused, while a completed one keeps its
// state; the running one stops asynchronously, hence the wait.
TEST_F(MainWindowTest, PauseAllPausesWhatCanBePaused) {
    const auto running = add_running({"https://example.test/running"});
    const base::Uuid queued = add("https://example.test/queued");
    const base::Uuid retrying = add("https://example.test/retrying");
    ASSERT_TRUE(manager_->store->set_state(retrying, DownloadState::WaitingRetry, "later"));
    const base::Uuid completed = add("https://example.test/completed");
    ASSERT_TRUE(manager_->store->set_state(completed, DownloadState::Completed, std::nullopt));

    gui_.user_clicks_tray_item("pause_all");
    ASSERT_TRUE(wait_not_running(running[0]));
    EXPECT_EQ(row(running[0]).state, DownloadState::Paused);
    EXPECT_EQ(row(queued).state, DownloadState::Paused);
    EXPECT_EQ(row(retrying).state, DownloadState::Paused);
    EXPECT_EQ(row(completed).state, DownloadState::Completed);
}

TEST_F(MainWindowTest, QuitStopsDownloadsThenEndsTheLoopWithStatusZero) {
    const auto ids = add_running({"https://example.test/quick"});
    // Quit hands its stopping off the main thread, so until that kept task runs the loop has not
    // ended.
    keep_tasks_ = true;
    gui_.user_clicks_tray_item("quit");
    ASSERT_EQ(kept_.size(), 1u);
    EXPECT_EQ(gui_.quit_status(), std::nullopt);
    kept_.front()();
    // Paused within the limit, then put back in the queue for the next start.
    EXPECT_EQ(row(ids[0]).state, DownloadState::Queued);
    EXPECT_EQ(gui_.quit_status(), 0);
    EXPECT_EQ(gui_.log().back(), "quit 0");
}

TEST_F(MainWindowTest, QuitGivesUpOnADownloadThatNeverStopsAfterTenSeconds) {
    engine_.make_stubborn("https://example.test/stuck");
    const auto ids = add_running({"https://example.test/stuck"});
    // `quit_application` blocks on the fixture's fake clock, so it runs on its own thread while
    // this thread advances that clock.
    auto quit = std::async(std::launch::async, [this] { windows_.quit_application(); });
    // Step the clock a second at a time until the quit ends: a step may land before the wait
    // took its deadline, so the steps can add up to more than ten seconds, never to less.
    std::chrono::seconds waited{0};
    ASSERT_TRUE(test::wait_for([&] {
        if (quit.wait_for(0s) == std::future_status::ready) {
            return true;
        }
        // Before ten seconds of the clock nothing may end the loop; from then on the quit can
        // end between the look at the future and this one.
        if (waited < 10s) {
            EXPECT_EQ(gui_.quit_status(), std::nullopt);
        }
        // The clock is advanced only while something sleeps on it, so the steps are spent inside
        // the quit's wait.
        if (clock_.sleepers() > 0) {
            clock_.advance(1s);
            waited += 1s;
        }
        return false;
    }, 20s));
    EXPECT_GE(waited, 10s);
    EXPECT_EQ(gui_.quit_status(), 0);
    // Left for the next start's recovery.
    EXPECT_EQ(row(ids[0]).state, DownloadState::Downloading);
    // Ending the stuck download lets its engine thread finish before the fixture is torn down.
    engine_.finish("https://example.test/stuck", std::unexpected(engine::DownloadError::Canceled{}));
    ASSERT_TRUE(wait_not_running(ids[0]));
}

}  // namespace
}  // namespace quillo::desktop::shell::testing
