/*
 * Drives ShellEvents over a fake GUI, clipboard store, launcher and clock, and checks what reaches
 * the page, the windows and the launcher. The fixture wires the main window's events into the
 * shell and builds ShellEvents from a config pointing at its own objects. run_until polls on the
 * test thread: it drains queued GUI work, checks the condition, and otherwise advances the clock
 * one progress period so clock-driven tickers fire on the next drain. emitted() picks one event's
 * payloads out of everything the fake GUI recorded.
 */
#include "desktop/shell/shell_events.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/app/app_settings.h"
#include "desktop/shell/tests/events_fixture.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::shell::testing {
namespace {

using namespace std::chrono_literals;
using store::DownloadState;

class ShellEventsTest : public EventsFixture {
  protected:
    void SetUp() override {
        open_shell();
        app_->manager = manager_;
        // The lambda reads shell_ only when a window event arrives, so events that arrive after
        // the constructor call below reach the ShellEvents built there.
        open_main_window(gui_, [this](const gui::WindowEvent& event) {
            return shell_->on_window_event(event);
        });
        ShellEventsConfig config;
        config.gui = &gui_;
        config.app = app_;
        config.clipboard = clipboard_;
        config.launcher = &launcher_;
        config.clock = &clock_;
        shell_ = std::make_unique<ShellEvents>(std::move(config));
    }
    // Ends ShellEvents first, while the GUI, clock and launcher it points at still exist.
    void TearDown() override { shell_.reset(); }

    // Runs the main thread's work on this thread until `done`, stepping the clock by one tick
    // between looks.
    bool run_until(const std::function<bool()>& done) {
        return test::wait_for([&] {
            gui_.drain();
            if (done()) {
                return true;
            }
            clock_.advance(progress_period);
            return false;
        });
    }

    // Keeps emission order and repeats, so back() is the latest payload of that event.
    std::vector<Json> emitted(std::string_view event) const {
        std::vector<Json> found;
        for (const auto& e : gui_.emitted()) {
            if (e.event == event) {
                found.push_back(e.payload);
            }
        }
        return found;
    }

    gui::FakeGui gui_;
    std::shared_ptr<AppState> app_ = std::make_shared<AppState>();
    std::shared_ptr<ClipboardLinkStore> clipboard_ = std::make_shared<ClipboardLinkStore>(clock_);
    std::unique_ptr<ShellEvents> shell_;
};

TEST_F(ShellEventsTest, CompletionAndFailureReachThePageTheToastAndTheWindow) {
    const base::Uuid done = add("https://example.test/done.zip");
    // The second download is added 1ms later, so the two get distinct add times.
    clock_.advance(1ms);
    const base::Uuid broken = add("https://example.test/broken.zip");
    // "sleep" is the when-done choice; the test checks that it neither runs nor gets cleared while
    // a download still runs or fails.
    set_app(setting_when_done, "sleep");
    shell_->start_progress_ticker();
    ASSERT_TRUE(engine_.wait_started(2));
    // One progress event proves the ticker runs before either download finishes.
    ASSERT_TRUE(run_until([&] { return !emitted("download_progress").empty(); }));

    engine_.finish("https://example.test/done.zip",
                   engine::DownloadOutcome{sandbox_ / "done.zip", std::nullopt});
    // The first toast window is named toast-0, and its page carries the completed download's id
    // after "#toast=".
    ASSERT_TRUE(run_until([&] { return gui_.window("toast-0").has_value(); }));
    EXPECT_EQ(gui_.window("toast-0")->spec.page, "index.html#toast=" + done.to_string());
    // The change reaches the page once the completion was handled, when-done choice included.
    ASSERT_TRUE(run_until([&] {
        const auto states = emitted("download_state_changed");
        return std::find(states.begin(), states.end(),
                         state_payload({done, DownloadState::Completed})) != states.end();
    }));
    // The other one still runs: no when-done action yet.
    EXPECT_TRUE(launcher_.started().empty());
    // A completion alone leaves the main window hidden.
    EXPECT_FALSE(gui_.window("main")->visible);

    engine_.finish("https://example.test/broken.zip",
                   std::unexpected(engine::DownloadError::NotFound{404}));
    // The failure, unlike the completion, brings the main window forward.
    ASSERT_TRUE(run_until([&] { return gui_.window("main")->visible; }));
    const auto states = emitted("download_state_changed");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), state_payload({broken, DownloadState::Failed}));
    // A failure is no completion: the choice waits for the next one.
    EXPECT_TRUE(launcher_.started().empty());
    EXPECT_EQ(app_setting(setting_when_done), "sleep");
}

TEST_F(ShellEventsTest, CopiedFileLinkIsAnnouncedAndShowsTheWindow) {
    gui_.set_clipboard_text("on the clipboard at start");
    shell_->start_clipboard_watcher();
    // Waiting for one reading makes the text present at start the baseline, so only the link
    // copied afterwards counts as new.
    ASSERT_TRUE(run_until([&] { return shell_->clipboard_watcher()->readings() >= 1; }));
    gui_.set_clipboard_text("https://example.test/movie.mp4");
    ASSERT_TRUE(run_until([&] { return gui_.window("main")->visible; }));
    EXPECT_EQ(emitted("clipboard_link"), std::vector<Json>{Json("https://example.test/movie.mp4")});
    // Announced by the event, so the command hands nothing out.
    EXPECT_EQ(clipboard_->take_recent_clipboard_link(), std::nullopt);
}

}  // namespace
}  // namespace quillo::desktop::shell::testing
