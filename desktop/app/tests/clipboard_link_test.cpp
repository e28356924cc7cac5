/*
 * Checks the clipboard link store: the 15-second window measured in whole seconds, handing a link
 * out once, and a single winner among threads racing to take it. A fake clock drives every age.
 */
#include "desktop/app/clipboard_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillo::desktop {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const std::string link = "https://example.com/file.zip";

TEST(ClipboardLink, RecentForFewerThanFifteenWholeSeconds) {
    struct Case {
        nanoseconds age;
        bool given;
    };
    // The age is truncated to whole seconds before comparing with 14, so 15 s minus 1 ns still
    // counts as 14 and is given, while exactly 15 s is not.
    const Case cases[] = {
        {0s, true}, {14s, true}, {15s - 1ns, true}, {15s, false}, {15s + 1ns, false}, {1h, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age.count());
        base::FakeClock clock;
        ClipboardLinkStore store(clock);
        store.store(link);
        clock.advance(c.age);
        EXPECT_EQ(store.take_recent_clipboard_link(), c.given ? std::optional(link) : std::nullopt);
    }
}

TEST(ClipboardLink, HandedOutOnceUntilTheClipboardChanges) {
    base::FakeClock clock;
    ClipboardLinkStore store(clock);
    EXPECT_EQ(store.take_recent_clipboard_link(), std::nullopt);

    store.store(link);
    EXPECT_EQ(store.take_recent_clipboard_link(), link);
    EXPECT_EQ(store.take_recent_clipboard_link(), std::nullopt);

    // The same link copied again after something else is new again, with a new age.
    clock.advance(20s);
    // Storing none forgets the old link. The same link stored again afterwards is fresh, with a
    // new stored time, even though 20 s passed since the first copy.
    store.store(std::nullopt);
    EXPECT_EQ(store.take_recent_clipboard_link(), std::nullopt);
    store.store(link);
    EXPECT_EQ(store.take_recent_clipboard_link(), link);

    // A link the watcher announced by its event is not handed out again.
    store.store("https://example.com/other.mp4");
    store.mark_taken();
    EXPECT_EQ(store.take_recent_clipboard_link(), std::nullopt);
}

TEST(ClipboardLink, RacingTakesGetTheLinkOnce) {
    base::FakeClock clock;
    ClipboardLinkStore store(clock);
    // Fifty rounds give the race many chances to show. Clearing the vector joins every jthread
    // before the count is read, and exactly one taker may succeed.
    for (int round = 0; round < 50; ++round) {
        store.store(link);
        std::atomic<int> given{0};
        std::vector<std::jthread> takers;
        for (int i = 0; i < 4; ++i) {
            takers.emplace_back([&] {
                if (store.take_recent_clipboard_link()) {
                    ++given;
                }
            });
        }
        takers.clear();
        ASSERT_EQ(given.load(), 1);
    }
}

}  // namespace
}  // namespace quillo::desktop
