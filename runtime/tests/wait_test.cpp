/*
 * Tests the runtime's waiting primitives: deadline_after arithmetic, sleep_until on fake and real
 * clocks, and Notifier's listen-then-wait protocol. A FakeClock's sleepers() count lets a test see
 * that a thread is blocked before it steps the clock or stops it. That way each wake is known to
 * come from the advance or stop under test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "runtime/notifier.h"
#include "runtime/tests/budget.h"
#include "runtime/timed_wait.h"
#include "test/support/sandbox.h"

namespace quillo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::within_budget;

TEST(DeadlineAfter, SaturatesAndIgnoresNegativeWaits) {
    // One hour past the epoch leaves room below now, so a negative wait could go back in time; it
    // is clamped to now instead.
    const SteadyTime now = SteadyTime{} + 1h;
    EXPECT_EQ(deadline_after(now, 5s), now + 5s);
    EXPECT_EQ(deadline_after(now, -5s), now);
    // Adding the largest duration to one hour would overflow, so the result saturates at
    // SteadyTime::max().
    EXPECT_EQ(deadline_after(now, std::chrono::nanoseconds::max()), SteadyTime::max());
}

TEST(SleepUntil, FakeClockWakesSleeperOnlyAtItsDeadline) {
    base::FakeClock clock;
    std::atomic<bool> done{false};
    within_budget(10s, "fake-clock sleep", [&] {
        std::jthread sleeper([&] {
            // sleep_until returns false here because the deadline ended the sleep, not a stop.
            EXPECT_FALSE(sleep_until(clock, {}, clock.steady_now() + 10s));
            done = true;
        });
        ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() == 1; }));
        // Nine seconds is one second short of the 10s deadline.
        clock.advance(9s);
        // The sleeper looks again after every step; it is still asleep after this one.
        ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() == 1; }));
        EXPECT_FALSE(done);
        // The clock now equals the deadline, and reaching it counts as due.
        clock.advance(1s);
        sleeper.join();
        EXPECT_TRUE(done);
        // The sleeper's clock subscription is dropped once it wakes.
        EXPECT_EQ(clock.sleepers(), 0u);
    });
}

TEST(SleepUntil, StopEndsASleepOfAnyLength) {
    for (const bool fake : {false, true}) {
        base::FakeClock fake_clock;
        // The same test runs on both clocks; with an unlimited deadline neither clock can end the
        // sleep, only the stop.
        const base::Clock& clock =
            fake ? static_cast<const base::Clock&>(fake_clock) : base::system_clock();
        within_budget(10s, "stopped sleep", [&] {
            std::stop_source source;
            std::atomic<bool> ended{false};
            std::jthread sleeper([&] {
                // true means the stop, not the deadline, ended the sleep.
                EXPECT_TRUE(sleep_until(clock, source.get_token(), SteadyTime::max()));
                ended = true;
            });
            // Asleep first: a stop that came before the wait would not show that it wakes one.
            EXPECT_FALSE(test::wait_for([&] { return ended.load(); }, 50ms));
            // The jthread destructor joins the sleeper when the lambda returns; a missed wake
            // would show as a budget failure.
            source.request_stop();
        });
    }
}

TEST(Notifier, NotificationBetweenListenAndWaitIsNotLost) {
    Notifier notifier;
    within_budget(10s, "notifier wait", [&] {
        // Listening before the notify is what makes the later wait see it.
        const auto listener = notifier.listen();
        notifier.notify_all();
        EXPECT_EQ(notifier.wait(listener, {}), Notifier::WaitResult::Notified);
    });
}

TEST(Notifier, WakesEveryListenerAndLaterListenersWaitForTheNextOne) {
    Notifier notifier;
    within_budget(10s, "notifier wake-all", [&] {
        std::atomic<int> woken{0};
        std::atomic<int> listening{0};
        std::vector<std::jthread> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.emplace_back([&] {
                const auto listener = notifier.listen();
                ++listening;
                if (notifier.wait(listener, {}) == Notifier::WaitResult::Notified) {
                    ++woken;
                }
            });
        }
        ASSERT_TRUE(test::wait_for([&] { return listening == 4; }));
        // Taken before notify_all, so this listener is covered by it even though no thread waits
        // on it yet.
        const auto late = notifier.listen();
        notifier.notify_all();
        // Clearing the vector joins all four waiters before woken is read.
        waiters.clear();
        EXPECT_EQ(woken, 4);
        const auto after = notifier.listen();
        base::FakeClock clock;
        // A listener taken after the notify sees none; with a deadline equal to now it times out
        // at once.
        EXPECT_EQ(notifier.wait_until(after, clock, {}, clock.steady_now()),
                  Notifier::WaitResult::TimedOut);
        // The notify_all stays recorded for the late listener until it waits.
        EXPECT_EQ(notifier.wait(late, {}), Notifier::WaitResult::Notified);
    });
}

TEST(Notifier, TimedWaitEndsOnFakeTimeOrStop) {
    Notifier notifier;
    base::FakeClock clock;
    within_budget(10s, "notifier timed wait", [&] {
        std::jthread timed([&] {
            const auto listener = notifier.listen();
            // No notify comes, so only the 5ms advance ends this wait.
            EXPECT_EQ(notifier.wait_until(listener, clock, {}, clock.steady_now() + 5ms),
                      Notifier::WaitResult::TimedOut);
        });
        ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() == 1; }));
        clock.advance(5ms);
        timed.join();

        std::stop_source source;
        std::jthread stopped([&] {
            const auto listener = notifier.listen();
            // The deadline is unlimited, so only the stop can end this wait.
            EXPECT_EQ(notifier.wait_until(listener, clock, source.get_token(), SteadyTime::max()),
                      Notifier::WaitResult::Stopped);
        });
        ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() == 1; }));
        source.request_stop();
    });
}

}  // namespace
}  // namespace quillo::runtime
