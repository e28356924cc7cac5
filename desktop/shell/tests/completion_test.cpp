/*
 * Checks what a finished download sets off: where the toast goes on the primary monitor, how toast
 * windows are replaced at a limited rate, and the when-done action with its setting.
 * CompletionTest builds the shell on EventsFixture and writes downloads straight into the store
 * with chosen states. It then calls on_download_finished with a fake GUI, a timer service on the
 * fixture's clock and the fixture's launcher. drain runs what the GUI work posted, so window
 * checks come after it.
 */
#include "desktop/shell/completion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop/app/app_settings.h"
#include "desktop/shell/tests/events_fixture.h"

namespace quillo::desktop::shell::testing {
namespace {

using store::DownloadState;
using namespace std::chrono_literals;

// The expected points put the toast 396 by 192 logical pixels in from the work area's bottom
// right, times the scale. At 1.5 that gives 1920 - 594 = 1326 and 1040 - 288 = 752. At 2.0 with
// origin 100,50 it gives 100 + 1280 - 792 = 588.
TEST(ToastPositionTest, BottomRightOfTheWorkAreaInPhysicalPixels) {
    // A NaN scale yields 0,0. A scale so negative that the point overflows int yields INT_MAX on
    // both axes.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        gui::Monitor monitor;
        gui::Position expected;
    } cases[] = {
        {{0, 0, 1920, 1040, 1.5}, {1326, 752}},
        {{0, 0, 1920, 1040, 1.0}, {1524, 848}},
        {{100, 50, 1280, 720, 2.0}, {588, 386}},
        // Truncated towards zero, on either side of the origin.
        {{0, 0, 1920, 1040, 1.1}, {1484, 828}},
        {{-1920, 0, 1920, 1040, 1.1}, {-435, 828}},
        // Out of range and not a number.
        {{0, 0, 1920, 1040, -1e12}, {std::numeric_limits<int>::max(),
                                     std::numeric_limits<int>::max()}},
        {{0, 0, 1920, 1040, nan}, {0, 0}},
    };
    // At 1.1 the offsets are 435.6 and 211.2, giving 1484.4, 828.8 and, left of the origin,
    // -435.6. Each is truncated towards zero, to 1484, 828 and -435.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.monitor.scale);
        EXPECT_EQ(toast_position(c.monitor), c.expected);
    }
}

class CompletionTest : public EventsFixture {
  protected:
    void SetUp() override { open_shell(); }

    // A download of the given state, straight into the store.
    base::Uuid stored(DownloadState state) {
        // n_ gives each download its own link.
        const base::Uuid id = add("https://example.test/" + std::to_string(++n_));
        EXPECT_TRUE(manager_->store->set_state(id, state, std::nullopt));
        return id;
    }

    void finished(const base::Uuid& id, DownloadState state = DownloadState::Completed) {
        on_download_finished(*manager_, toasts_, launcher_, id, state);
        gui_.drain();
    }

    // Only the GUI log lines that name a toast window, in the order the calls were made.
    std::vector<std::string> toast_log() const {
        std::vector<std::string> found;
        for (const auto& line : gui_.log()) {
            if (line.find("toast-") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    // The toast of `label`'s page, once the timer has posted it.
    std::optional<std::string> toast_page(const std::string& label) {
        // Waits up to 10 s because a held-back toast is posted from the timer thread after the
        // clock moves.
        if (!gui_.drain_until([&] { return gui_.window(label).has_value(); }, 10s)) {
            return std::nullopt;
        }
        return gui_.window(label)->spec.page;
    }

    int n_ = 0;
    gui::FakeGui gui_;
    runtime::TimerService timers_{clock_};
    // Built after gui_ and timers_, which it uses. timers_ runs on the fixture's clock, so
    // advancing clock_ releases held-back toasts.
    Toasts toasts_{gui_, timers_};
};

TEST_F(CompletionTest, EachCompletionReplacesTheToastWithTheNextNumber) {
    const base::Uuid a = stored(DownloadState::Completed);
    const base::Uuid b = stored(DownloadState::Completed);
    finished(a);
    auto toast = gui_.window("toast-0");
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->spec.page, "index.html#toast=" + a.to_string());
    EXPECT_EQ(toast->spec.title, "Download complete");
    EXPECT_EQ(toast->spec.inner_size, (gui::Size{380, 176}));
    EXPECT_EQ(toast->spec.kind, gui::WindowKind::toast);
    EXPECT_TRUE(toast->visible);
    // Shown, never focused: the user may be typing in another window.
    EXPECT_FALSE(toast->focused);
    // 1524,848 is the point computed for a 1920 by 1040 work area at scale 1.0.
    EXPECT_EQ(toast->position, (gui::Position{1524, 848}));

    // The monitor is read each time a toast is made, so the next toast lands at 1326,752.
    gui_.set_primary_monitor(gui::Monitor{0, 0, 1920, 1040, 1.5});
    // A full interval has passed, so the next completion shows at once instead of being held back.
    clock_.advance(toast_interval);
    finished(b);
    EXPECT_FALSE(gui_.window("toast-0"));
    // The old window is closed and destroyed before the new one is created, moved and shown.
    EXPECT_EQ(toast_log(), (std::vector<std::string>{
                               "create_window toast-0", "move_to toast-0 1524,848",
                               "show toast-0", "close toast-0", "destroyed toast-0",
                               "create_window toast-1", "move_to toast-1 1326,752",
                               "show toast-1"}));

    // Without a monitor the toast keeps the place the system gives it.
    gui_.set_primary_monitor(std::nullopt);
    clock_.advance(toast_interval);
    finished(a);
    ASSERT_TRUE(gui_.window("toast-2"));
    EXPECT_EQ(gui_.window("toast-2")->position, std::nullopt);
}

TEST_F(CompletionTest, ABurstBuildsOneToastPerIntervalNamingTheNewestFile) {
    std::vector<base::Uuid> burst;
    for (int i = 0; i < 200; ++i) {
        burst.push_back(stored(DownloadState::Completed));
    }
    const auto page = [](const base::Uuid& id) { return "index.html#toast=" + id.to_string(); };

    // The first one at once; the next 149 within the interval only change what comes next.
    finished(burst[0]);
    EXPECT_EQ(toast_page("toast-0"), page(burst[0]));
    for (int i = 1; i < 150; ++i) {
        // Each finish within the interval replaces the pending one, so only burst[149] is left to
        // show.
        finished(burst[i]);
    }
    EXPECT_FALSE(gui_.window("toast-1"));
    clock_.advance(toast_interval);
    EXPECT_EQ(toast_page("toast-1"), page(burst[149]));
    EXPECT_FALSE(gui_.window("toast-0"));

    // The rest of the burst arrives over the following interval: one more toast, the last file.
    for (int i = 150; i < 200; ++i) {
        finished(burst[i]);
        // 50 steps of a hundredth of the interval span half an interval, so all of them fall into
        // one hold-back.
        clock_.advance(toast_interval / 100);
    }
    clock_.advance(toast_interval);
    EXPECT_EQ(toast_page("toast-2"), page(burst[199]));
    EXPECT_EQ(gui_.window_labels(), (std::vector<std::string>{"toast-2"}));

    // After a quiet interval a completion shows at once again.
    clock_.advance(toast_interval);
    finished(burst[7]);
    // Shown at once, so the window exists right after finished's drain, without toast_page's wait.
    EXPECT_EQ(gui_.window("toast-3")->spec.page, page(burst[7]));
    EXPECT_FALSE(gui_.window("toast-4"));
}

// The timer thread is the shell's and outlives the toasts: one held back must not reach toasts
// that are gone.
TEST_F(CompletionTest, AToastHeldBackIsDroppedWithTheToasts) {
    const base::Uuid a = stored(DownloadState::Completed);
    const base::Uuid b = stored(DownloadState::Completed);
    {
        // A second Toasts on the same timer service, destroyed at the end of this block.
        Toasts toasts(gui_, timers_);
        on_download_finished(*manager_, toasts, launcher_, a, DownloadState::Completed);
        gui_.drain();
        ASSERT_TRUE(gui_.window("toast-0"));
        on_download_finished(*manager_, toasts, launcher_, b, DownloadState::Completed);
        // b falls within the interval of a's toast, so it waits on a single timer.
        EXPECT_EQ(timers_.scheduled(), 1u);
    }
    // Destroying the Toasts cancels its timer.
    EXPECT_EQ(timers_.scheduled(), 0u);
    clock_.advance(toast_interval);
    gui_.drain();
    EXPECT_EQ(gui_.window_labels(), (std::vector<std::string>{"toast-0"}));
}

TEST_F(CompletionTest, ToastOnlyForCompletedAndNotWhenTurnedOff) {
    const base::Uuid id = stored(DownloadState::Completed);
    for (const auto state : {DownloadState::Failed, DownloadState::Canceled,
                             DownloadState::Paused, DownloadState::Downloading}) {
        finished(id, state);
    }
    // "0" turns toasts off. The check after it also shows that none of the states above made a
    // toast.
    set_app(app_flags::notify_done.key, "0");
    finished(id);
    EXPECT_TRUE(toast_log().empty());
    // "no" does not turn toasts off: only "0" has that effect here.
    set_app(app_flags::notify_done.key, "no");
    finished(id);
    EXPECT_TRUE(gui_.window("toast-0"));
}

TEST_F(CompletionTest, WhenDoneActsOnceNothingBlocksAndResetsTheChoice) {
    const std::vector<std::string> sleep{"/usr/bin/systemctl", "suspend"};
    const std::vector<std::string> shutdown{"/usr/sbin/shutdown", "-P", "+1",
                                            "Brastow Downloader finished all downloads."};
    const struct {
        const char* name;
        std::optional<std::string_view> when_done;
        std::vector<DownloadState> others;
        DownloadState state;
        std::vector<std::string> command;  // empty: no action, the setting stays
    } cases[] = {
        {"nothing waiting", "sleep", {}, DownloadState::Completed, sleep},
        {"paused and failed do not block", "shutdown",
         {DownloadState::Paused, DownloadState::Failed, DownloadState::Canceled},
         DownloadState::Completed, shutdown},
        {"queued", "sleep", {DownloadState::Queued}, DownloadState::Completed, {}},
        {"retrying", "shutdown", {DownloadState::WaitingRetry}, DownloadState::Completed, {}},
        {"downloading", "sleep", {DownloadState::Downloading}, DownloadState::Completed, {}},
        {"finalizing", "sleep", {DownloadState::Finalizing}, DownloadState::Completed, {}},
        {"capitalised", "Sleep", {}, DownloadState::Completed, {}},
        {"nothing chosen", "nothing", {}, DownloadState::Completed, {}},
        {"not set", std::nullopt, {}, DownloadState::Completed, {}},
        {"the last one failed", "shutdown", {}, DownloadState::Failed, {}},
    };
    // Queued, WaitingRetry, Downloading and Finalizing rows hold the action back, while Paused,
    // Failed and Canceled do not. The value must be exactly "sleep" or "shutdown", and a Failed
    // finish never acts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the rows of the previous case, which would otherwise block the action.
        exec_sql("DELETE FROM downloads");
        set_app(setting_when_done, c.when_done);
        // The finished download is stored with its own state, so the last case stores a Failed
        // row.
        const base::Uuid id = stored(c.state);
        for (const auto state : c.others) {
            (void)stored(state);
        }
        const std::size_t before = launcher_.started().size();
        finished(id, c.state);
        const auto started = launcher_.started();
        // With no action the choice stays exactly as it was set, including unset.
        if (c.command.empty()) {
            EXPECT_EQ(started.size(), before);
            EXPECT_EQ(app_setting(setting_when_done),
                      c.when_done ? std::optional<std::string>(*c.when_done) : std::nullopt);
            continue;
        }
        ASSERT_EQ(started.size(), before + 1);
        EXPECT_EQ(started.back(), c.command);
        // After acting, the choice is reset to "nothing".
        EXPECT_EQ(app_setting(setting_when_done), "nothing");
        // Once per choice: the next completion finds "nothing".
        finished(id);
        EXPECT_EQ(launcher_.started().size(), before + 1);
    }
}

TEST_F(CompletionTest, WhenDoneWaitsForTheLastQueuedDownload) {
    set_app(setting_when_done, "sleep");
    const base::Uuid first = stored(DownloadState::Completed);
    const base::Uuid second = stored(DownloadState::Queued);
    finished(first);
    // second is still Queued, so the first completion leaves the choice waiting.
    EXPECT_TRUE(launcher_.started().empty());
    ASSERT_TRUE(manager_->store->set_state(second, DownloadState::Completed, std::nullopt));
    // Nothing blocks now, so the second finish launches once.
    finished(second);
    EXPECT_EQ(launcher_.started().size(), 1u);
}

TEST_F(CompletionTest, FailedListSkipsTheActionAndKeepsTheChoice) {
    set_app(setting_when_done, "shutdown");
    const base::Uuid id = stored(DownloadState::Completed);
    // A row whose state the store cannot read makes the list fail.
    exec_sql("UPDATE downloads SET state = 'bogus'");
    // The list cannot be read, so there is neither a launch nor a reset.
    finished(id);
    EXPECT_TRUE(launcher_.started().empty());
    EXPECT_EQ(app_setting(setting_when_done), "shutdown");
}

}  // namespace
}  // namespace quillo::desktop::shell::testing
