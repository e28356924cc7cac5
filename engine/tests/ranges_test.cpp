/*
 * Tests of the segment table and scheduler that share a ranged download among workers. Each
 * segment has a start, an end and a received position. The table splits the entry with the most
 * left at the middle of what is left and appends the new entry; claims of received bytes are
 * clipped to an end that a split may have lowered. The writer keeps a cursor per entry, and
 * checkpoint rows and the written prefix are taken from those cursors in file order.
 * RangeScheduler starts from initial_work, hands out returned and pending ranges before splitting,
 * counts active workers into an atomic gauge, and at the tail takes ranges from stalled or slow
 * owners.
 */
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

// split_largest measures each entry from its received position, with a position past the end
// counting as nothing left. It picks the largest remainder, ties going to the higher index, and
// splits only when that remainder is at least twice the minimum (raised to 1 if 0), without
// overflow. The cut is received plus half the remainder rounded down, and the upper half is
// appended with start and received at the cut. For 11 bytes and minimum 2: 11 ≥ 4, so the cut is
// at 5, giving [0, 5) and [5, 11).
TEST(SplitLargestRange, Table) {
    struct Case {
        const char* name;
        std::vector<Segment> table;  // third field: received position
        std::uint64_t minimum;
        std::optional<RangeAssignment> expected;
        std::vector<RangeEntry> after;  // empty: unchanged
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
        const std::vector<RangeEntry> before = table.snapshot();
        EXPECT_EQ(table.split_largest(c.minimum), c.expected) << c.name;
        // An empty after means the table must match its snapshot from before the split.
        EXPECT_EQ(table.snapshot(), c.after.empty() ? before : c.after) << c.name;
    }
}

// A worker asks for half of what is left while a split could take that half, else for all of
// it. Splits measure from the received position, also inside a request in flight: the first
// one lands on the request's end, a second one of the same range cuts into it.
TEST(SegmentTable, RequestsAskForHalfAndSplitsMeasureFromTheReceivedPosition) {
    // Worked: with 80 MiB left from 20 MiB, the request asks to 60 MiB. From 98 MiB exactly twice
    // the 1 MiB minimum is left, so it asks to 99 MiB; one byte further on, the whole rest is
    // asked for.
    struct Case {
        const char* name;
        std::uint64_t end, cursor, minimum;
        std::uint64_t request_end;
    };
    const Case cases[] = {
        {"half of what is left", 100 * MiB, 20 * MiB, MiB, 60 * MiB},
        {"half while the half is a split's share", 100 * MiB, 97 * MiB, MiB, 98 * MiB + MiB / 2},
        {"the smallest half that can be split", 100 * MiB, 98 * MiB, MiB, 99 * MiB},
        {"all of a rest too small to split", 100 * MiB, 98 * MiB + 1, MiB, 100 * MiB},
        {"a cursor at the end asks nothing", 100 * MiB, 100 * MiB, MiB, 100 * MiB},
    };
    for (const Case& c : cases) {
        SegmentTable table({{0, c.end, c.cursor}});
        EXPECT_EQ(table.request_end(0, c.cursor, c.minimum), c.request_end) << c.name;
    }

    // Whatever is left, the first split after a request lands at or beyond the request's end,
    // or there is no split: the lengths around the split floor are where this went wrong.
    for (const std::uint64_t left : {2 * MiB - 1, 2 * MiB, 2 * MiB + 1, 3 * MiB, 4 * MiB - 1,
                                     4 * MiB, 64 * MiB + 7}) {
        SegmentTable t({{0, left, 0}});
        // The request and the split both halve the same remainder, so a split starts where the
        // request ended; when no split happens, the request must cover everything.
        const std::uint64_t asked = t.request_end(0, 0, kStealMinimum);
        if (const auto split = t.split_largest(kStealMinimum)) {
            EXPECT_GE(split->start, asked) << left;
        } else {
            EXPECT_EQ(asked, left) << left;
        }
    }

    SegmentTable table({{0, 100 * MiB, 20 * MiB}});
    ASSERT_EQ(table.request_end(0, 20 * MiB, MiB), 60 * MiB);
    EXPECT_EQ(table.split_largest(MiB), (RangeAssignment{1, 60 * MiB}));
    // Both entries have 40 MiB left: the higher index goes.
    EXPECT_EQ(table.split_largest(MiB), (RangeAssignment{2, 80 * MiB}));
    // Entry 0 is split again, at 40 MiB, inside the request that asked up to 60 MiB.
    EXPECT_EQ(table.split_largest(MiB), (RangeAssignment{3, 40 * MiB}));
    // Entry 0 now ends at 40 MiB while its request runs to 60 MiB, and claim clips what it keeps
    // to the lowered end.
    EXPECT_EQ(table.snapshot()[0], (RangeEntry{0, 40 * MiB, 20 * MiB}));
}

// claim keeps min(length, end - cursor) bytes, or none at or past the end. It is finished once
// cursor plus take reaches the end, and it sets received to the larger of itself and cursor plus
// take. So cursor 150 with 80 bytes keeps 50 and finishes, while cursor 230 keeps nothing and
// moves received to 230.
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
        EXPECT_EQ(table.snapshot()[0].received, c.received_after) << c.name;
    }
}

// writer_bounds gives the current end of the writer's entry and appends a cursor at the start of
// each entry the table gained; an index past the table yields nullopt. checkpoint_rows saves the
// writer's cursors as received positions, so entry 0 records 1 MiB rather than the table's 0. An
// entry with no cursor is saved at its start.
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

// written_prefix walks entries in file order from the given earlier value and passes each entry
// whose cursor reached its end. It stops at the cursor of the first entry that has not, or at the
// start of an entry with no cursor, so cursors 3 and 20 give 3.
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

// An entry is open while received is below its end. Open entries, up to the worker count, start
// from their received positions, and the rest are stacked with the lowest index last. remaining
// sums end minus received over open entries; durable_bytes sums received minus start over all
// entries.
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
    // The scheduler is emplaced after table, work and gauge exist because it is built from them.
    // Its active count starts at the number of initial assignments.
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

// A hand-back is accepted only while more workers are active than keep, with keep 0 treated as 1,
// so a lone worker cannot return its range. The returned range from 5 goes out next.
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

// Over the limit, a worker asking for more still takes pending work. With none left it retires
// rather than splitting, and the lower count is published.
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
    // At the limit, the next request splits entry 2, which has 16 MiB left from 16 MiB, at 24 MiB.
    EXPECT_FALSE(s.over_limit());
    // At the limit, a finished worker steals instead.
    EXPECT_EQ(s.next_range(), (RangeAssignment{3, 24 * MiB}));
}

TEST(RangeScheduler, FinishedWorkerRetiresWhenNothingIsLargeEnough) {
    // One byte under 2 MiB is too small to split, so the only worker retires and the count and
    // gauge stay at 0.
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
    // The limit rose with the count: the worker already running must not see itself as
    // surplus in the moment before the controller publishes its new limit.
    EXPECT_EQ(s.worker_limit(), 2u);
    EXPECT_FALSE(s.over_limit());
    EXPECT_EQ(f.gauge.load(), 0u);  // published only once the batch is done
    s.publish_workers();
    EXPECT_EQ(f.gauge.load(), 2u);
    // Each entry has 32 MiB left, and asking with 64 MiB finds nothing, so no range is given and
    // no worker is added.
    EXPECT_EQ(s.add_worker(64 * MiB), std::nullopt);
    EXPECT_EQ(s.active_workers(), 2u);
}

// The limit drops to the active count but is not raised: 5 falls to 2 after a hand-back leaves two
// workers, while 1 stays 1.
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

// The stall time is 2 s. An owner of speed 0 that has waited at least that long, or twice as long
// after one earlier takeover, loses all it has left, and a stall is taken before a slow owner.
// Otherwise the taker's speed must be known, and the owner's speed must be measured long enough
// and clearly beaten. The slowest owner then keeps left × owner / (owner + taker): 4 MiB at 1024
// against 8192 KiB/s keeps 4 MiB / 9. If that is too little, the owner loses all.
TEST(ChooseTailTakeover, Table) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    constexpr double KiBps = 1024;
    struct Case {
        const char* name;
        std::vector<TailCandidate> candidates;
        double own_speed;
        std::optional<TailTakeover> expected;
    };
    // Segment, left, owner's speed, measured for, waiting for, earlier takeovers.
    const Case cases[] = {
        {"nothing left", {{0, 0, 0, seconds(9), seconds(9), 0}}, 8192 * KiBps, std::nullopt},
        {"a stalled owner loses all", {{3, 2 * MiB, 0, seconds(3), seconds(2), 0}}, 0,
         TailTakeover{3, 2 * MiB}},
        {"not yet stalled", {{3, 2 * MiB, 0, seconds(3), milliseconds(1900), 0}}, 0, std::nullopt},
        {"bytes taken over once wait twice as long",
         {{3, 2 * MiB, 0, seconds(5), seconds(3), 1}}, 0, std::nullopt},
        {"and then go", {{3, 2 * MiB, 0, seconds(5), seconds(4), 1}}, 0, TailTakeover{3, 2 * MiB}},
        {"a slow owner keeps what it receives meanwhile",
         {{1, 4 * MiB, 1024 * KiBps, seconds(1), {}, 0}}, 8192 * KiBps,
         TailTakeover{1, 4 * MiB - 4 * MiB / 9}},
        {"a slow owner left with too little loses all",
         {{1, 2 * MiB, 256 * KiBps, seconds(1), {}, 0}}, 8192 * KiBps, TailTakeover{1, 2 * MiB}},
        {"no faster than the owner", {{1, 4 * MiB, 1024 * KiBps, seconds(1), {}, 0}},
         1400 * KiBps, std::nullopt},
        {"speed not yet believed", {{1, 4 * MiB, 1024 * KiBps, milliseconds(400), {}, 0}},
         8192 * KiBps, std::nullopt},
        {"saves less than a second", {{1, 2 * MiB, 4096 * KiBps, seconds(1), {}, 0}},
         8192 * KiBps, std::nullopt},
        {"a taker of unknown speed only takes stalled ranges",
         {{1, 4 * MiB, 1024 * KiBps, seconds(1), {}, 0}}, 0, std::nullopt},
        {"the slowest of two",
         {{1, 4 * MiB, 1024 * KiBps, seconds(1), {}, 0}, {2, 4 * MiB, 512 * KiBps, seconds(1), {}, 0}},
         8192 * KiBps, TailTakeover{2, 4 * MiB - 4 * MiB / 17}},
        {"a stall before a slow one",
         {{1, 4 * MiB, 512 * KiBps, seconds(1), {}, 0}, {2, MiB, 0, seconds(3), seconds(3), 0}},
         8192 * KiBps, TailTakeover{2, MiB}},
    };
    for (const Case& c : cases) {
        // A takeover must also save a second; at 2 MiB and 4096 KiB/s, the owner alone needs only
        // 0.5 s.
        const auto chosen = choose_tail_takeover(c.candidates, c.own_speed, seconds(2));
        ASSERT_EQ(chosen.has_value(), c.expected.has_value()) << c.name;
        if (chosen) {
            EXPECT_EQ(chosen->segment, c.expected->segment) << c.name;
            // The proportional share may round by a byte.
            EXPECT_NEAR(static_cast<double>(chosen->share), static_cast<double>(c.expected->share), 1)
                << c.name;
        }
    }
}

// The end game at the scheduler: a stalled owner's range goes to the free worker from its
// received position, and its answer is dropped; a healthy owner makes the free worker wait;
// with no owner left, nothing can stall later and the free worker retires.
TEST(RangeScheduler, EndGameTakesAStalledRangeWaitsOrRetires) {
    SchedulerFixture f({{0, 2 * MiB, 0}, {2 * MiB, 3 * MiB, 2 * MiB + 4096}}, 2);
    RangeScheduler& s = *f.scheduler;
    (void)f.table.claim(0, 0, 2 * MiB);  // the first range is all here
    // An hour past the clock's zero, so the instants a few seconds earlier stay after it.
    const auto now = base::Clock::SteadyTime{} + std::chrono::hours(1);
    RangeOwner owner;
    owner.attempt_started = steady_nanos(now - std::chrono::seconds(4));
    owner.waiting_since = steady_nanos(now - std::chrono::milliseconds(500));
    s.own(1, &owner);
    const RangeScheduler::TailView view{now, 0, std::chrono::seconds(2)};

    // Half a second of waiting is below the 2 s stall, and a taker of speed 0 takes nothing else,
    // so it waits.
    const auto wait = s.next_step(view);
    EXPECT_EQ(wait.kind, RangeScheduler::NextStep::Kind::Wait);
    EXPECT_FALSE(owner.abort.stop_requested());

    owner.waiting_since = steady_nanos(now - std::chrono::seconds(3));
    // After 3 s, entry 1 ends at its received position, the rest becomes entry 2 for the free
    // worker, and the owner is told to stop.
    const auto taken = s.next_step(view);
    ASSERT_EQ(taken.kind, RangeScheduler::NextStep::Kind::Work);
    EXPECT_EQ(taken.assignment, (RangeAssignment{2, 2 * MiB + 4096}));
    EXPECT_TRUE(owner.abort.stop_requested());
    EXPECT_EQ(f.table.snapshot()[1], (RangeEntry{2 * MiB, 2 * MiB + 4096, 2 * MiB + 4096}));
    EXPECT_EQ(f.table.snapshot()[2], (RangeEntry{2 * MiB + 4096, 3 * MiB, 2 * MiB + 4096}));

    s.release(1, &owner);
    const auto retire = s.next_step(view);
    EXPECT_EQ(retire.kind, RangeScheduler::NextStep::Kind::Retire);
    EXPECT_EQ(s.active_workers(), 1u);
}

}  // namespace
}  // namespace quillo::engine
