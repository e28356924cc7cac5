/*
 * Drives the clipboard watcher's decision, its memory of the last text and the link store it
 * fills, all on a fake clock. ClipboardWatcherTest gives the watcher hooks that read nothing and
 * record each announced link, then calls observe itself with chosen text. The loop test instead
 * lets the watcher's own thread read a fake GUI clipboard. Each observed change either announces a
 * link, keeps it in ClipboardLinkStore for one later take, or keeps nothing.
 */
#include "desktop/shell/clipboard_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "desktop/gui/fake/fake_gui.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/tests/events_fixture.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::shell::testing {
namespace {

using namespace std::chrono_literals;

class ClipboardWatcherTest : public ::testing::Test {
  protected:
    // read returns no text because these tests feed observe directly. watching is read on each
    // call, so changing watching_ between observes takes effect at once.
    ClipboardWatcherHooks hooks() {
        return {
            .read = [](std::stop_token) { return std::optional<std::string>(); },
            .watching = [this] { return watching_; },
            .announce = [this](const std::string& link) { announced_.push_back(link); },
        };
    }

    base::FakeClock clock_;
    ClipboardLinkStore links_{clock_};
    bool watching_ = true;
    std::vector<std::string> announced_;
    // Declared last so that links_, clock_ and the fields the hooks use are built before the
    // watcher that holds them.
    ClipboardWatcher watcher_{links_, clock_, hooks()};
};

TEST_F(ClipboardWatcherTest, WhatIsAnnouncedAndWhatIsKept) {
    // 21 bytes of prefix plus 4 of ".zip" leave 8167 'a's, so the link is exactly 8192 bytes: the
    // longest one announced, while one byte more is dropped entirely.
    const std::string long_path = "https://example.test/" + std::string(8192 - 25, 'a') + ".zip";
    ASSERT_EQ(long_path.size(), 8192u);
    const struct {
        const char* name;
        std::optional<std::string> text;
        bool watching;
        std::optional<std::string> announced;
        std::optional<std::string> kept;  // what the page's command then gets
    } cases[] = {
        {"file link", "https://example.test/setup.zip", true, "https://example.test/setup.zip",
         std::nullopt},
        {"capital extension", "https://example.test/ARCHIVE.ZIP", true,
         "https://example.test/ARCHIVE.ZIP", std::nullopt},
        {"trimmed", " \n\thttps://example.test/film.mkv\r\n\u3000", true,
         "https://example.test/film.mkv", std::nullopt},
        {"video site", "https://www.youtube.com/watch?v=abc", true,
         "https://www.youtube.com/watch?v=abc", std::nullopt},
        {"page without a type", "https://example.test/about", true, std::nullopt,
         "https://example.test/about"},
        {"query is not the name", "https://example.test/get?file=a.zip", true, std::nullopt,
         "https://example.test/get?file=a.zip"},
        {"watching off", "https://example.test/notes.pdf", false, std::nullopt,
         "https://example.test/notes.pdf"},
        {"two links", "https://example.test/a.zip https://example.test/b.zip", true,
         std::nullopt, std::nullopt},
        {"capital scheme", "HTTPS://example.test/a.zip", true, std::nullopt, std::nullopt},
        {"not http", "ftp://example.test/a.zip", true, std::nullopt, std::nullopt},
        {"plain words", "hello there", true, std::nullopt, std::nullopt},
        {"longest link", long_path, true, long_path, std::nullopt},
        {"one byte too long", long_path + "x", true, std::nullopt, std::nullopt},
        {"too long with a type", "https://example.test/" + std::string(8200, 'b') + ".zip", true,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the last text so each case's text counts as a change, since an unchanged text is
        // ignored.
        watcher_.set_last("something else");
        announced_.clear();
        watching_ = c.watching;
        // observe returns true exactly when it announced. A single lower-case http(s) link that is
        // not announced is kept instead, and any other text leaves nothing at all.
        EXPECT_EQ(watcher_.observe(c.text), c.announced.has_value());
        EXPECT_EQ(announced_, c.announced ? std::vector<std::string>{*c.announced}
                                          : std::vector<std::string>{});
        // Announced by the event: never handed out again; otherwise handed out once.
        EXPECT_EQ(links_.take_recent_clipboard_link(), c.kept);
        // A take empties the store, so the second take is always empty.
        EXPECT_EQ(links_.take_recent_clipboard_link(), std::nullopt);
    }
}

TEST_F(ClipboardWatcherTest, OnlyChangesCountAndTheStartTextNever) {
    watcher_.set_last("https://example.test/a.zip");  // on the clipboard at start
    EXPECT_FALSE(watcher_.observe("https://example.test/a.zip"));
    EXPECT_FALSE(watcher_.observe(std::nullopt));  // unreadable: last stays as it was
    EXPECT_FALSE(watcher_.observe("https://example.test/a.zip"));
    // A different text becomes the last text, so the same link seen next is a change and is
    // announced once; the repeat after it is not.
    EXPECT_FALSE(watcher_.observe("unrelated"));
    EXPECT_TRUE(watcher_.observe("https://example.test/a.zip"));
    EXPECT_FALSE(watcher_.observe("https://example.test/a.zip"));
    EXPECT_EQ(announced_.size(), 1u);
}

TEST_F(ClipboardWatcherTest, KeptLinkIsRecentForFourteenWholeSeconds) {
    // Recent means younger than 15 s: at 14999 ms the link is still handed out, and at 15000 ms it
    // is gone.
    for (const auto age : {14999ms, 15000ms}) {
        SCOPED_TRACE(age.count());
        // The empty last text makes each round's link a change again.
        watcher_.set_last("");
        ASSERT_FALSE(watcher_.observe("https://example.test/page"));
        clock_.advance(age);
        EXPECT_EQ(links_.take_recent_clipboard_link(),
                  age < 15s ? std::optional<std::string>("https://example.test/page")
                            : std::nullopt);
    }
    // A later change to anything but a link forgets the link.
    watcher_.set_last("");
    ASSERT_FALSE(watcher_.observe("https://example.test/page"));
    ASSERT_FALSE(watcher_.observe("just text"));
    EXPECT_EQ(links_.take_recent_clipboard_link(), std::nullopt);
}

TEST(ClipboardWatcherLoopTest, PollsTheMainThreadsClipboardEvery800Ms) {
    base::FakeClock clock;
    ClipboardLinkStore links(clock);
    gui::FakeGui gui;
    ASSERT_TRUE(gui.create_window(window_spec("main", "index.html")));
    gui.set_clipboard_text("https://example.test/before.zip");
    std::atomic<int> announced{0};
    // read blocks on the GUI clipboard until stop or 10 s. announce mirrors the shell: an event to
    // the page, a posted show of the main window, and a count read from this thread, hence atomic.
    ClipboardWatcher watcher(
        links, clock,
        {.read = [&gui](std::stop_token stop) { return gui::wait_clipboard_text(gui, stop, 10s); },
         .watching = [] { return true; },
         .announce =
             [&](const std::string& link) {
                 gui.emit(event_clipboard_link, Json(link));
                 post_show_main_window(gui);
                 ++announced;
             }});
    watcher.start();
    // The text at start is read first, then each 800 ms step brings one more reading.
    // The main thread's work runs on this thread, between the clock's steps.
    auto run_until = [&](const std::function<bool()>& done) {
        return test::wait_for([&] {
            gui.drain();
            if (done()) {
                return true;
            }
            // Steps the clock only while the watcher thread is waiting on it, so each 800 ms step
            // ends a wait the watcher is already in.
            if (clock.sleepers() > 0) {
                clock.advance(clipboard_period);
            }
            return false;
        });
    };
    // Both readings see the start text, which is never announced.
    ASSERT_TRUE(run_until([&] { return watcher.readings() >= 2; }));
    EXPECT_EQ(announced.load(), 0);
    gui.set_clipboard_text("https://example.test/after.zip");
    // The window becomes visible only once drain runs the posted show on this thread.
    ASSERT_TRUE(run_until([&] { return announced.load() == 1 && gui.window("main")->visible; }));
    const auto emitted = gui.emitted();
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted.back().event, "clipboard_link");
    EXPECT_EQ(emitted.back().payload, Json("https://example.test/after.zip"));
    EXPECT_EQ(announced.load(), 1);
}

}  // namespace
}  // namespace quillo::desktop::shell::testing
