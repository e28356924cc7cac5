/*
 * Checks the retry back-off. retry_delay doubles a base wait per attempt up to a cap, lets an HTTP
 * Retry-After raise it, adds jitter and clamps at nanoseconds::max() instead of overflowing.
 * retry_jitter takes its fraction from the wall clock. sleep_before_retry sleeps on a FakeClock or
 * the real clock, ends with Canceled when its stop token fires, returns a Retry-After above the
 * cap as the error without sleeping, and counts its waits in a TransferProgress. The sleeping
 * tests run the sleeper on a jthread, wait until the fake clock counts it as a sleeper, and only
 * then advance time or cancel.
 */
#include "engine/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "base/clock.h"
#include "runtime/tests/budget.h"
#include "test/support/sandbox.h"

namespace quillo::engine {
namespace {

using namespace std::chrono_literals;
using runtime::testing::within_budget;
using std::chrono::nanoseconds;
using E = DownloadError;

TEST(RetryDelay, DoublesFromBaseUpToMaxPlusJitter) {
    struct Case {
        std::uint32_t attempt;
        double jitter;
        nanoseconds wait;
    };
    // Jitter adds up to half of the capped wait: wait = min(base·2^(attempt−1), max)·(1 +
    // jitter/2). Traced: attempt 3 with jitter 0.9 gives 4s·1.45 = 5.8s. Attempt 7 gives 64s,
    // capped to 60s. Attempt 40 with jitter 0.7 gives 60s·1.35 = 81s, so the jitter lands past the
    // cap.
    const Case cases[] = {
        {0, 0.0, 1s},  // attempt 0 waits like attempt 1
        {1, 0.0, 1s},   {2, 0.0, 2s},     {3, 0.0, 4s},     {6, 0.0, 32s},  {7, 0.0, 60s},
        {40, 0.0, 60s}, {1, 0.5, 1250ms}, {3, 0.9, 5800ms}, {40, 0.7, 81s}, {4, 0.123, 8492ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_delay(1s, 60s, c.attempt, E::Transport{"x"}, c.jitter), c.wait)
            << "attempt " << c.attempt << " jitter " << c.jitter;
    }
}

TEST(RetryDelay, RetryAfterRaisesTheWaitOnlyForHttp) {
    struct Case {
        DownloadError error;
        nanoseconds wait;
    };
    // At attempt 3 the back-off is 4s, and the wait is the longer of it and an HTTP Retry-After,
    // so 120s stands even above the 60s max. A missing Retry-After or a non-HTTP error leaves 4s.
    // A Retry-After saturated from the largest u64 gives nanoseconds::max().
    const Case cases[] = {
        {E::Http{503, 120s}, 120s},
        {E::Http{503, 1s}, 4s},  // the back-off is longer
        {E::Http{503, std::nullopt}, 4s},
        {E::Truncated{10}, 4s},
        {E::Http{429, retry_after_duration(std::numeric_limits<std::uint64_t>::max())},
         nanoseconds::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_delay(1s, 60s, 3, c.error, 0.0), c.wait) << format_download_error(c.error);
    }
}

TEST(RetryDelay, HugeBaseSaturatesInsteadOfOverflowing) {
    // Doubling max/2 sixteen more times and adding 45% jitter would overflow, so the result clamps
    // to nanoseconds::max(). A zero base stays zero whatever the jitter.
    EXPECT_EQ(retry_delay(nanoseconds::max() / 2, nanoseconds::max(), 17, E::Transport{"x"}, 0.9),
              nanoseconds::max());
    EXPECT_EQ(retry_delay(0s, 60s, 5, E::Transport{"x"}, 0.9), 0s);
}

TEST(RetryJitter, SubMicrosecondDigitsOfTheWallClock) {
    base::FakeClock clock;
    // The jitter is the nanoseconds below a whole microsecond, divided by 1000: a time ending in
    // 700 gives 0.7, and one ending in 999 gives 0.999.
    clock.set_unix_ns(1'700'000'000'123'456'700);
    EXPECT_DOUBLE_EQ(retry_jitter(clock), 0.7);
    clock.set_unix_ns(1'700'000'000'000'000'999);
    EXPECT_DOUBLE_EQ(retry_jitter(clock), 0.999);
    // A time before the epoch gives 0 rather than a negative fraction.
    clock.set_unix_ns(-5);
    EXPECT_DOUBLE_EQ(retry_jitter(clock), 0.0);
    const double real = retry_jitter();
    EXPECT_GE(real, 0.0);
    EXPECT_LT(real, 1.0);
}

TEST(SleepBeforeRetry, EndsWhenTheBackOffHasPassed) {
    base::FakeClock clock;  // whole milliseconds: no jitter
    within_budget(10s, "back-off sleep", [&] {
        std::jthread sleeper(
            [&] { EXPECT_TRUE(sleep_before_retry(1s, 60s, 3, E::Transport{"x"}, {}, clock)); });
        // Attempt 3 without jitter waits exactly 4s. After 3999ms the thread is still counted as a
        // sleeper, and the last 1ms lets sleep_before_retry return true.
        ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() == 1; }));
        clock.advance(3999ms);
        ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() == 1; }));
        clock.advance(1ms);
    });
}

TEST(SleepBeforeRetry, ARetryAfterBeyondTheCapIsNotWaitedButComesBack) {
    struct Case {
        DownloadError error;
        bool waits;
    };
    // The cap is 60s here. A Retry-After equal to the cap is slept and then cancelled. One above
    // it returns the same error at once, so the join needs no clock advance.
    const Case cases[] = {
        {E::Http{503, 60s}, true},
        {E::Http{503, 61s}, false},
        {E::Http{429, 86400s}, false},
        {E::Http{503, retry_after_duration(std::numeric_limits<std::uint64_t>::max())}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format_download_error(c.error));
        base::FakeClock clock;
        within_budget(10s, "Retry-After against the cap", [&] {
            std::stop_source cancel;
            std::expected<void, DownloadError> result;
            std::jthread sleeper([&] {
                result = sleep_before_retry(1s, 60s, 1, c.error, cancel.get_token(), clock);
            });
            if (c.waits) {
                ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() == 1; }));
                cancel.request_stop();
                sleeper.join();
                EXPECT_EQ(result, std::unexpected(DownloadError(E::Canceled{})));
            } else {
                sleeper.join();
                EXPECT_EQ(result, std::unexpected(c.error));
            }
        });
    }
}

TEST(SleepBeforeRetry, AWaitShowsInTheProgressUntilItEnds) {
    base::FakeClock clock;  // whole milliseconds: no jitter
    // A fixed start makes the shown deadline exact: a 30s Retry-After from here ends at
    // 1'700'000'030'000 ms.
    clock.set_unix_ms(1'700'000'000'000);
    TransferProgress progress;
    progress.workers = 2;
    within_budget(10s, "shown back-off", [&] {
        std::jthread first([&] {
            EXPECT_TRUE(sleep_before_retry(1s, 60s, 3, E::Transport{"x"}, {}, clock, &progress));
        });
        ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() == 1; }));
        // One of the two connections waits: the download as a whole does not.
        EXPECT_EQ(progress.waits, 1u);
        EXPECT_EQ(progress.waiting_until(), std::nullopt);
        std::jthread second([&] {
            // At attempt 1 the back-off is 1s, so the 30s Retry-After sets this wait.
            EXPECT_TRUE(sleep_before_retry(1s, 60s, 1, E::Http{503, 30s}, {}, clock, &progress));
        });
        ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() == 2; }));
        // With both workers waiting, the progress shows the second sleeper's 30s deadline, not the
        // first one's 4s deadline.
        EXPECT_EQ(progress.waiting_until(), 1'700'000'030'000);
        clock.advance(4s);
        first.join();
        // Once the 4s wait has ended, only one of the two workers waits, so no deadline is shown.
        EXPECT_EQ(progress.waiting_until(), std::nullopt);
        clock.advance(26s);
        second.join();
        // Each sleeper takes its wait back out of the count when it ends, so the count returns to
        // zero.
        EXPECT_EQ(progress.waits, 0u);
    });
}

TEST(SleepBeforeRetry, CancelEndsAnySleepAtOnceWithCanceled) {
    struct Case {
        DownloadError error;
        nanoseconds max;
        nanoseconds step;  // fake time that passes before the cancel, short of the wait
    };
    // Attempt 40 against a 60s cap waits 60s, so a 59s step falls short of it. In the second case
    // 100 years of fake time pass under a deadline that is saturated.
    const Case cases[] = {
        {E::Transport{"x"}, 60s, 59s},
        // A saturated Retry-After, where the cap lets it be waited, must not wrap round to a
        // wait that is already over.
        {E::Http{503, retry_after_duration(std::numeric_limits<std::uint64_t>::max())},
         nanoseconds::max(), 24h * 365 * 100},
    };
    for (const auto& c : cases) {
        base::FakeClock clock;
        within_budget(10s, "cancelled back-off", [&] {
            std::stop_source cancel;
            std::atomic<bool> done{false};
            std::jthread sleeper([&] {
                EXPECT_EQ(sleep_before_retry(1s, c.max, 40, c.error, cancel.get_token(), clock),
                          std::unexpected(DownloadError(E::Canceled{})));
                done = true;
            });
            ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() == 1; }));
            clock.advance(c.step);
            // 20ms of real time without an end shows that the sleeper is still waiting after the
            // fake step. Only the cancel that follows may end it.
            EXPECT_FALSE(test::wait_for([&] { return done.load(); }, 20ms));
            cancel.request_stop();
        });
    }
}

TEST(SleepBeforeRetry, SaturatedWaitOnTheRealClockStaysCancellable) {
    // The same saturated Retry-After with no cap, on the real clock: only the stop token may end
    // the sleep, and within_budget bounds how long that takes.
    within_budget(10s, "saturated real sleep", [] {
        std::stop_source cancel;
        std::atomic<bool> ended{false};
        std::jthread sleeper([&] {
            const DownloadError error =
                E::Http{503, retry_after_duration(std::numeric_limits<std::uint64_t>::max())};
            EXPECT_EQ(sleep_before_retry(1s, nanoseconds::max(), 1, error, cancel.get_token()),
                      std::unexpected(DownloadError(E::Canceled{})));
            ended = true;
        });
        // Still asleep: a saturated deadline that wrapped round would have ended it already.
        EXPECT_FALSE(test::wait_for([&] { return ended.load(); }, 50ms));
        cancel.request_stop();
    });
}

}  // namespace
}  // namespace quillo::engine
