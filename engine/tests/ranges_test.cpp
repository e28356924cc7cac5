#include "engine/ranges.h"
#include "engine/tests/units.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <vector>

namespace quillo::engine {
namespace {

using store::Segment;

TEST(SplitLargestRange, Table) {
    struct Case {
        const char* name;
        std::vector<Segment> table;  // third field: received position
        std::uint64_t minimum;
        std::optional<RangeAssignment> expected;
        std::vector<Segment> after;  // empty: unchanged
    };
    const Case cases[] = {
        {"empty table", {}, MiB, std::nullopt, {}},
        {"exactly twice the minimum is split",
         {{0, 2 * MiB, 0}},
         MiB,
         RangeAssignment{1, MiB},
         {{0, MiB, 0}, {MiB, 2 * MiB, MiB}}},
        {"one byte under twice the minimum is not", {{0, 2 * MiB - 1, 0}}, MiB, std::nullopt, {}},
        {"what is left counts from the received position",
         {{0, 3 * MiB, 2 * MiB}},
         MiB,
         std::nullopt,
         {}},
        {"odd remainder: lower half gets the floor",
         {{0, 11, 0}},
         2,
         RangeAssignment{1, 5},
         {{0, 5, 0}, {5, 11, 5}}},
        {"equal remainders: the higher index is split",
         {{0, 10, 0}, {10, 20, 10}, {20, 25, 20}},
         1,
         RangeAssignment{3, 15},
         {{0, 10, 0}, {10, 15, 10}, {20, 25, 20}, {15, 20, 15}}},
        {"largest remainder wins over a lower index",
         {{0, 100, 90}, {100, 200, 110}},
         1,
         RangeAssignment{2, 155},
         {{0, 100, 90}, {100, 155, 110}, {155, 200, 155}}},
        {"received past the end counts as nothing left",
         {{0, 10, 12}, {10, 14, 10}},
         1,
         RangeAssignment{2, 12},
         {{0, 10, 12}, {10, 12, 10}, {12, 14, 12}}},
        {"minimum 0 counts as 1", {{0, 2, 0}}, 0, RangeAssignment{1, 1}, {{0, 1, 0}, {1, 2, 1}}},
        {"minimum 0 leaves a single byte alone", {{0, 1, 0}}, 0, std::nullopt, {}},
        {"a huge minimum does not overflow",
         {{0, std::numeric_limits<std::uint64_t>::max(), 0}},
         std::numeric_limits<std::uint64_t>::max(),
         std::nullopt,
         {}},
    };
    for (const Case& c : cases) {
        SegmentTable table(c.table);
        EXPECT_EQ(split_largest_range(table, c.minimum), c.expected) << c.name;
        EXPECT_EQ(table.snapshot(), c.after.empty() ? c.table : c.after) << c.name;
    }
}

// A worker asks for half of what is left, at least the minimum. Splits measure from the
// received position, also inside a request in flight: the first one lands on the request's end,
// a second one of the same range cuts into it.
TEST(SegmentTable, RequestsAskForHalfAndSplitsMeasureFromTheReceivedPosition) {
    struct Case {
        const char* name;
        std::uint64_t end, cursor, minimum;
        std::uint64_t request_end;
    };
    const Case cases[] = {
        {"half of what is left", 100 * MiB, 20 * MiB, 2 * MiB, 60 * MiB},
        {"at least the minimum", 100 * MiB, 97 * MiB, 2 * MiB, 99 * MiB},
        {"never past the end", 100 * MiB, 99 * MiB, 2 * MiB, 100 * MiB},
        {"a cursor at the end asks nothing", 100 * MiB, 100 * MiB, 2 * MiB, 100 * MiB},
    };
    for (const Case& c : cases) {
        SegmentTable table({{0, c.end, c.cursor}});
        EXPECT_EQ(table.request_end(0, c.cursor, c.minimum), c.request_end) << c.name;
    }

    SegmentTable table({{0, 100 * MiB, 20 * MiB}});
    ASSERT_EQ(table.request_end(0, 20 * MiB, 2 * MiB), 60 * MiB);
    EXPECT_EQ(table.split_largest(MiB), (RangeAssignment{1, 60 * MiB}));
    // Both entries have 40 MiB left: the higher index goes.
    EXPECT_EQ(table.split_largest(MiB), (RangeAssignment{2, 80 * MiB}));
    // Entry 0 is split again, at 40 MiB, inside the request that asked up to 60 MiB.
    EXPECT_EQ(table.split_largest(MiB), (RangeAssignment{3, 40 * MiB}));
    EXPECT_EQ(table.snapshot()[0], (Segment{0, 40 * MiB, 20 * MiB}));
}

TEST(SegmentTable, ClaimKeepsOnlyBytesUpToTheCurrentEnd) {
    struct Case {
        const char* name;
        std::uint64_t cursor, length;
        std::uint64_t take;
        bool finished;
        std::uint64_t received_after;
    };
    // One segment [100, 200) received up to 150.
    const Case cases[] = {
        {"inside", 150, 20, 20, false, 170},
        {"ends exactly at the end", 150, 50, 50, true, 200},
        {"overlaps the end", 150, 80, 50, true, 200},
        {"cursor at the end", 200, 10, 0, true, 200},
        {"cursor past a lowered end", 230, 10, 0, true, 230},
        {"zero-length chunk", 150, 0, 0, false, 150},
        {"behind the received position never lowers it", 120, 10, 10, false, 150},
    };
    for (const Case& c : cases) {
        SegmentTable table({{100, 200, 150}});
        const auto claim = table.claim(0, c.cursor, c.length);
        EXPECT_EQ(claim.take, c.take) << c.name;
        EXPECT_EQ(claim.end, 200u) << c.name;
        EXPECT_EQ(claim.finished, c.finished) << c.name;
        EXPECT_EQ(table.snapshot()[0].durable_offset, c.received_after) << c.name;
    }
}

TEST(SegmentTable, WriterSeesSplitOffEntriesAtTheirStart) {
    SegmentTable table({{0, 4 * MiB, 0}});
    std::vector<std::uint64_t> cursors{MiB};
    ASSERT_TRUE(table.split_largest(MiB));  // [0, 2 MiB) and [2 MiB, 4 MiB)
    EXPECT_EQ(table.writer_bounds(0, cursors), 2 * MiB);
    EXPECT_EQ(cursors, (std::vector<std::uint64_t>{MiB, 2 * MiB}));
    EXPECT_EQ(table.writer_bounds(2, cursors), std::nullopt);

    ASSERT_TRUE(table.split_largest(MiB / 2));  // the new entry, [3 MiB, 4 MiB), unseen
    EXPECT_EQ(table.checkpoint_rows(cursors),
              (std::vector<Segment>{
                  {0, 2 * MiB, MiB}, {2 * MiB, 3 * MiB, 2 * MiB}, {3 * MiB, 4 * MiB, 3 * MiB}}));
}

TEST(SegmentTable, WrittenPrefixRunsThroughFinishedEntriesInFileOrder) {
    struct Case {
        const char* name;
        std::vector<Segment> plan;
        std::vector<std::uint64_t> cursors;
        std::uint64_t from;
        std::uint64_t prefix;
    };
    const Case cases[] = {
        {"nothing written", {{0, 10, 0}, {10, 20, 10}}, {0, 10}, 0, 0},
        {"inside the first entry", {{0, 10, 0}, {10, 20, 10}}, {4, 15}, 0, 4},
        {"through a finished entry into the next", {{0, 10, 0}, {10, 20, 10}}, {10, 15}, 0, 15},
        {"later entry done, first not", {{0, 10, 0}, {10, 20, 10}}, {3, 20}, 0, 3},
        {"everything", {{0, 10, 0}, {10, 20, 10}}, {10, 20}, 0, 20},
        // Split-off entries are appended: the prefix follows file order, not table order.
        {"appended entry in the middle",
         {{0, 10, 0}, {20, 30, 20}, {10, 20, 10}},
         {10, 30, 20},
         0,
         30},
        {"an entry the writer has not seen yet", {{0, 10, 0}, {10, 20, 10}}, {10}, 0, 10},
        {"going on from an earlier value", {{0, 10, 0}, {10, 20, 10}}, {10, 18}, 10, 18},
    };
    for (const Case& c : cases) {
        SegmentTable table(c.plan);
        EXPECT_EQ(table.written_prefix(c.from, c.cursors), c.prefix) << c.name;
    }
}

TEST(InitialWork, OpenSegmentsInOrderAndPendingPopsAscending) {
    const std::vector<Segment> plan{{0, 10, 10},  {10, 20, 12}, {20, 30, 20}, {30, 40, 30},
                                    {40, 50, 50}, {50, 60, 55}, {60, 70, 60}};
    const InitialWork work = initial_work(plan, 2);
    EXPECT_EQ(work.initial, (std::vector<RangeAssignment>{{1, 12}, {2, 20}}));
    // Top of the stack is back(): segments 3, 5, 6 come out in that order.
    EXPECT_EQ(work.pending, (std::vector<RangeAssignment>{{6, 60}, {5, 55}, {3, 30}}));
    EXPECT_EQ(work.remaining, 8u + 10 + 10 + 5 + 10);

    const InitialWork all_done = initial_work({{0, 10, 10}}, 4);
    EXPECT_TRUE(all_done.initial.empty());
    EXPECT_TRUE(all_done.pending.empty());
    EXPECT_EQ(all_done.remaining, 0u);
    EXPECT_EQ(durable_bytes(plan), 10u + 2 + 0 + 0 + 10 + 5 + 0);
}

// A scheduler over a table, with the published worker count beside it.
struct SchedulerFixture {
    SchedulerFixture(std::vector<Segment> plan, std::uint64_t workers)
        : table(plan), work(initial_work(plan, workers)) {
        scheduler.emplace(table, work.pending, work.initial.size(), gauge);
    }
    SegmentTable table;
    InitialWork work;
    std::atomic<std::uint64_t> gauge{0};
    std::optional<RangeScheduler> scheduler;
};

TEST(RangeScheduler, ReturnedAndPendingRangesGoOutLastInFirstOutBeforeAnySplit) {
    SchedulerFixture f({{0, 8 * MiB, 0},
                        {8 * MiB, 16 * MiB, 8 * MiB},
                        {16 * MiB, 24 * MiB, 16 * MiB},
                        {24 * MiB, 32 * MiB, 24 * MiB},
                        {32 * MiB, 40 * MiB, 32 * MiB}},
                       2);
    RangeScheduler& s = *f.scheduler;
    EXPECT_EQ(s.next_range(), (RangeAssignment{2, 16 * MiB}));
    // A hand-back lands on top of the stack.
    EXPECT_TRUE(s.return_range(0, 3 * MiB, 1));
    EXPECT_EQ(f.gauge.load(), 1u);
    EXPECT_EQ(s.next_range(), (RangeAssignment{0, 3 * MiB}));
    EXPECT_EQ(s.next_range(), (RangeAssignment{3, 24 * MiB}));
    EXPECT_EQ(s.next_range(), (RangeAssignment{4, 32 * MiB}));
    EXPECT_EQ(f.table.size(), 5u);
    // Only now is the largest remaining range (the last one, a tie at 8 MiB) split.
    EXPECT_EQ(s.next_range(), (RangeAssignment{5, 36 * MiB}));
    EXPECT_EQ(f.table.size(), 6u);
}

TEST(RangeScheduler, HandBackTable) {
    struct Case {
        const char* name;
        std::uint64_t active;
        std::uint64_t keep;
        bool accepted;
    };
    const Case cases[] = {
        {"the last worker cannot hand back its only range", 1, 1, false},
        {"keep 0 counts as 1", 1, 0, false},
        {"two active, keep 1", 2, 1, true},
        {"active equal to keep", 4, 4, false},
        {"one above keep", 5, 4, true},
    };
    for (const Case& c : cases) {
        std::vector<Segment> plan;
        for (std::uint64_t i = 0; i < c.active; ++i) {
            plan.push_back({i * 10, i * 10 + 10, i * 10});
        }
        SchedulerFixture f(plan, c.active);
        EXPECT_EQ(f.scheduler->return_range(0, 5, c.keep), c.accepted) << c.name;
        EXPECT_EQ(f.scheduler->active_workers(), c.accepted ? c.active - 1 : c.active) << c.name;
        if (c.accepted) {
            EXPECT_EQ(f.gauge.load(), c.active - 1) << c.name;
            EXPECT_EQ(f.scheduler->next_range(), (RangeAssignment{0, 5})) << c.name;
        }
    }
}

TEST(RangeScheduler, SurplusWorkerTakesPendingWorkElseRetires) {
    SchedulerFixture f(
        {{0, 8 * MiB, 0}, {8 * MiB, 16 * MiB, 8 * MiB}, {16 * MiB, 32 * MiB, 16 * MiB}}, 2);
    RangeScheduler& s = *f.scheduler;
    s.set_worker_limit(1);
    EXPECT_TRUE(s.over_limit());
    EXPECT_EQ(s.next_range(), (RangeAssignment{2, 16 * MiB}));  // pending first
    EXPECT_EQ(s.next_range(), std::nullopt);                    // then it retires, no split
    EXPECT_EQ(f.table.size(), 3u);
    EXPECT_EQ(s.active_workers(), 1u);
    EXPECT_EQ(f.gauge.load(), 1u);
    EXPECT_FALSE(s.over_limit());
    // At the limit, a finished worker steals instead.
    EXPECT_EQ(s.next_range(), (RangeAssignment{3, 24 * MiB}));
}

TEST(RangeScheduler, FinishedWorkerRetiresWhenNothingIsLargeEnough) {
    SchedulerFixture f({{0, 2 * MiB - 1, 0}}, 1);
    EXPECT_EQ(f.scheduler->next_range(), std::nullopt);
    EXPECT_EQ(f.scheduler->active_workers(), 0u);
    EXPECT_EQ(f.gauge.load(), 0u);
}

TEST(RangeScheduler, AddedWorkersAreCountedAndPublished) {
    SchedulerFixture f({{0, 64 * MiB, 0}}, 1);
    RangeScheduler& s = *f.scheduler;
    EXPECT_EQ(s.add_worker(4 * MiB), (RangeAssignment{1, 32 * MiB}));
    EXPECT_EQ(s.active_workers(), 2u);
    EXPECT_EQ(f.gauge.load(), 0u);  // published only once the batch is done
    s.publish_workers();
    EXPECT_EQ(f.gauge.load(), 2u);
    EXPECT_EQ(s.add_worker(64 * MiB), std::nullopt);
    EXPECT_EQ(s.active_workers(), 2u);
}

TEST(RangeScheduler, ThrottledCapOnlyLowersTheLimit) {
    SchedulerFixture f({{0, 10, 0}, {10, 20, 10}, {20, 30, 20}}, 3);
    RangeScheduler& s = *f.scheduler;
    s.set_worker_limit(5);
    ASSERT_TRUE(s.return_range(0, 3, 1));
    s.cap_limit_to_active();
    EXPECT_EQ(s.worker_limit(), 2u);
    s.set_worker_limit(1);
    s.cap_limit_to_active();
    EXPECT_EQ(s.worker_limit(), 1u);
}

}  // namespace
}  // namespace quillo::engine
