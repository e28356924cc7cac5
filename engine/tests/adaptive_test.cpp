#include "engine/adaptive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "engine/tests/units.h"

namespace quillo::engine {
namespace {

using namespace std::chrono_literals;

// One transfer under the controller: a table of `segments` equal ranges over `total` bytes,
// a scheduler over it and a fake clock that only the test moves.
struct AdaptiveFixture {
    AdaptiveFixture(std::uint64_t total, std::uint64_t segments, std::uint64_t max,
                    bool enabled = true)
        : table(plan(total, segments)),
          work(initial_work(plan(total, segments), segments)),
          scheduler(table, work.pending, work.initial.size(), gauge),
          state(work.initial.size(), max, enabled, 3s, 4 * MiB, clock.steady_now()) {}

    static std::vector<store::Segment> plan(std::uint64_t total, std::uint64_t n) {
        std::vector<store::Segment> segments;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t start = total / n * i;
            const std::uint64_t end = i + 1 == n ? total : total / n * (i + 1);
            segments.push_back({start, end, start});
        }
        return segments;
    }

    // Moves the clock, lets the workers have received `rate` bytes per second meanwhile, and
    // runs one step.
    std::vector<RangeAssignment> tick(std::chrono::milliseconds by, double rate,
                                      std::chrono::nanoseconds waited_more = 0ns) {
        clock.advance(by);
        scheduler.add_received(
            static_cast<std::uint64_t>(rate * std::chrono::duration<double>(by).count()));
        waited += waited_more;
        return adapt_workers(state, scheduler, work.remaining, waited, clock.steady_now());
    }

    base::FakeClock clock;
    SegmentTable table;
    InitialWork work;
    std::atomic<std::uint64_t> gauge{0};
    RangeScheduler scheduler;
    AdaptiveWorkers state;
    std::chrono::nanoseconds waited{0};
};

TEST(AdaptiveWorkers, DisabledWhenStartReachesMaxOrSwitchIsOff) {
    EXPECT_FALSE(AdaptiveFixture(GiB, 4, 4).state.enabled());
    EXPECT_FALSE(AdaptiveFixture(GiB, 4, 16, false).state.enabled());
    EXPECT_TRUE(AdaptiveFixture(GiB, 4, 16).state.enabled());
}

TEST(AdaptiveWorkers, TickIntervalIsASixthOfThePeriodButAtLeastTenMilliseconds) {
    const auto now = base::FakeClock().steady_now();
    EXPECT_EQ(AdaptiveWorkers(1, 2, true, 3s, 1, now).tick_interval(), 500ms);
    EXPECT_EQ(AdaptiveWorkers(1, 2, true, 30ms, 1, now).tick_interval(), 10ms);
}

// The worked example: 1 GiB, 4 workers, maximum 16, ticks every 500 ms.
TEST(AdaptiveWorkers, FirstDoublingAfterAThirdOfAPeriodPlusAPeriod) {
    AdaptiveFixture f(GiB, 4, 16);
    EXPECT_TRUE(f.tick(500ms, 20 * MiB).empty());  // 0.5 s: too early to sample
    EXPECT_TRUE(f.tick(500ms, 20 * MiB).empty());  // 1 s: sample
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(f.tick(500ms, 20 * MiB).empty()) << i;  // up to 3.5 s: window < period
    }
    const auto added = f.tick(500ms, 20 * MiB);  // 4 s: evaluate, double to 8
    EXPECT_EQ(added.size(), 4u);
    EXPECT_EQ(f.state.current(), 8u);
    EXPECT_EQ(f.state.previous(), 4u);
    EXPECT_EQ(f.scheduler.worker_limit(), 8u);
    EXPECT_EQ(f.scheduler.active_workers(), 8u);
    EXPECT_EQ(f.gauge.load(), 8u);
    EXPECT_EQ(f.table.size(), 8u);
    for (const RangeAssignment& a : added) {
        EXPECT_GE(a.segment, 4u);
    }
}

struct RampCase {
    const char* name;
    double rate_after;  // bytes per second after the first doubling (before: 120 MiB/s)
    std::uint64_t current_after, limit_after;
    bool enabled_after;
};

TEST(AdaptiveWorkers, SecondEvaluationKeepsOrRevertsTheDoubling) {
    const double before = 120.0 * MiB;  // 1.1 × this is exact in binary
    const RampCase cases[] = {
        {"exactly 10 % more keeps it and doubles again", before * 1.1, 16, 16, false},
        {"just under 10 % reverts", before * 1.1 - 1000, 4, 4, false},
        {"slower reverts", before * 0.9, 4, 4, false},
    };
    for (const RampCase& c : cases) {
        AdaptiveFixture f(64 * GiB, 4, 16);
        f.tick(1000ms, before);  // sample
        ASSERT_EQ(f.tick(3000ms, before).size(), 4u) << c.name;
        EXPECT_TRUE(f.tick(1000ms, c.rate_after).empty()) << c.name;  // sample
        f.tick(3000ms, c.rate_after);
        EXPECT_EQ(f.state.current(), c.current_after) << c.name;
        EXPECT_EQ(f.scheduler.worker_limit(), c.limit_after) << c.name;
        // Growing to the maximum stops at the next evaluation; a revert stops at once.
        if (c.current_after == 16) {
            EXPECT_TRUE(f.state.enabled()) << c.name;
            f.tick(1000ms, c.rate_after * 1.2);
            f.tick(3000ms, c.rate_after * 1.2);
        }
        EXPECT_EQ(f.state.enabled(), c.enabled_after) << c.name;
    }
}

TEST(AdaptiveWorkers, RevertComesBeforeTheThrottleStop) {
    AdaptiveFixture f(64 * GiB, 4, 16);
    f.tick(1000ms, 100.0 * MiB);
    ASSERT_EQ(f.tick(3000ms, 100.0 * MiB).size(), 4u);
    f.scheduler.mark_throttled();
    f.tick(1000ms, 50.0 * MiB);
    f.tick(3000ms, 50.0 * MiB);
    EXPECT_FALSE(f.state.enabled());
    EXPECT_EQ(f.scheduler.worker_limit(), 4u);  // undone, not just stopped
}

TEST(AdaptiveWorkers, StopRules) {
    struct Case {
        const char* name;
        std::uint64_t total, segments, max;
        double rate;
        bool throttled;
        bool enabled_after;
        std::uint64_t added;
    };
    const Case cases[] = {
        {"throttled server", GiB, 4, 16, 10.0 * MiB, true, false, 0},
        // 4 s × rate received; the rest decides.
        {"exactly 8 MiB left grows", 4 * MiB + 8 * MiB, 1, 2, 1.0 * MiB, false, true, 1},
        {"8 MiB − 1 left stops", 4 * MiB + 8 * MiB - 1, 1, 2, 1.0 * MiB, false, false, 0},
        {"less than two periods of work left stops", GiB, 4, 16, 160.0 * MiB, false, false, 0},
        {"nothing large enough to split stops", 60 * MiB, 8, 16, 1.0 * MiB, false, false, 0},
    };
    for (const Case& c : cases) {
        AdaptiveFixture f(c.total, c.segments, c.max);
        if (c.throttled) {
            f.scheduler.mark_throttled();
        }
        // Sample at 1 s, evaluate at 4 s; the 1 s before the sample counts as received too.
        f.tick(1000ms, c.rate);
        const auto added = f.tick(3000ms, c.rate);
        EXPECT_EQ(added.size(), c.added) << c.name;
        EXPECT_EQ(f.state.enabled(), c.enabled_after) << c.name;
    }
}

TEST(AdaptiveWorkers, DoublingIsCappedAtMax) {
    struct Case {
        std::uint64_t start, max, added;
    };
    for (const Case& c : {Case{6, 16, 6}, Case{10, 16, 6}, Case{1, 16, 1}}) {
        AdaptiveFixture f(64 * GiB, c.start, c.max);
        f.tick(1000ms, 100.0 * MiB);
        EXPECT_EQ(f.tick(3000ms, 100.0 * MiB).size(), c.added) << c.start;
        EXPECT_EQ(f.state.current(), c.start + c.added) << c.start;
    }
}

TEST(AdaptiveWorkers, BandwidthWaitOverAFifthOfTheWindowResamples) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds waited;
        bool grows;
    };
    const Case cases[] = {
        {"exactly a fifth is judged", 600ms, true},
        {"more than a fifth resamples", 600ms + 1ns, false},
    };
    for (const Case& c : cases) {
        AdaptiveFixture f(64 * GiB, 4, 16);
        f.tick(1000ms, 50.0 * MiB);
        const auto added = f.tick(3000ms, 50.0 * MiB, c.waited);
        EXPECT_EQ(!added.empty(), c.grows) << c.name;
        EXPECT_TRUE(f.state.enabled()) << c.name;
        if (!c.grows) {
            // The round starts over: a third of a period, a sample, a full period.
            EXPECT_TRUE(f.tick(1000ms, 50.0 * MiB).empty()) << c.name;
            EXPECT_EQ(f.tick(3000ms, 50.0 * MiB).size(), 4u) << c.name;
        }
    }
}

TEST(AdaptiveWorkers, DelayedTicksEvaluateOnTheirOwnTimeGates) {
    AdaptiveFixture f(64 * GiB, 2, 16);
    EXPECT_TRUE(f.tick(0ms, 0).empty());            // the timer's first tick fires at once
    EXPECT_TRUE(f.tick(10s, 100.0 * MiB).empty());  // a late tick only samples
    EXPECT_TRUE(f.tick(2999ms, 100.0 * MiB).empty());
    EXPECT_EQ(f.tick(1ms, 100.0 * MiB).size(), 2u);
}

}  // namespace
}  // namespace quillo::engine
