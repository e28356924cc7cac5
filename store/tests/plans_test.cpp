/*
 * Tests the plan side of a download. save_plan records the name, URLs, partial path, total,
 * validator and segment list. save_progress replaces the segment list as a checkpoint.
 * load_saved_plan reads both back, and finalization, completion and reset clear them again.
 * durable_bytes always equals the sum over the segments of the third number minus the start: for
 * `three`, 400 + 0 + 100 = 500. A refused call must leave the row and its segments exactly as they
 * were. Further tests show that the store's lock keeps concurrent checkpoints apart and that
 * writes for an unknown id fail only where a segment or finalization row is inserted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "store/tests/store_fixture.h"

namespace quillo::store {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t signed_max = std::numeric_limits<std::int64_t>::max();
// 2^63 is one past the signed range, so any column given it must be refused.
constexpr std::uint64_t just_above_signed = signed_max + 1;

// The total defaults to 3000 so that it matches the three 1000-byte segments below.
PlanRecord plan_of(std::vector<Segment> segments, std::optional<std::uint64_t> total = 3000) {
    return PlanRecord{.name = "file.bin",
                      .final_url = "https://cdn.example.test/file.bin",
                      .partial_path = "/downloads/file.bin.ab12.quillo-part",
                      .total_bytes = total,
                      .strong_etag = "\"v1\"",
                      .segments = std::move(segments)};
}

// The segments' durable bytes are 400, 0 and 100, which sum to 500.
const std::vector<Segment> three = {{0, 1000, 400}, {1000, 2000, 1000}, {2000, 3000, 2100}};

class PlansTest : public testing::StoreFixture {
  protected:
    // An error or a missing plan gives an empty list, so the caller's comparison fails visibly
    // instead of dereferencing nothing.
    std::vector<Segment> stored_segments(const base::Uuid& id) {
        auto plan = store->load_saved_plan(id);
        EXPECT_TRUE(plan.has_value()) << plan.error();
        return plan.has_value() && plan->has_value() ? (*plan)->segments : std::vector<Segment>{};
    }
};

TEST_F(PlansTest, PlanAndCheckpointSaving) {
    using Op = std::function<StoreResult<void>(Store&, const base::Uuid&)>;
    const auto save_plan = [](PlanRecord plan) -> Op {
        return [plan](Store& s, const base::Uuid& id) { return s.save_plan(id, plan); };
    };
    const auto checkpoint = [](std::vector<Segment> segments) -> Op {
        return [segments](Store& s, const base::Uuid& id) { return s.save_progress(id, segments); };
    };
    struct Case {
        const char* name;
        const char* planted_sql;  // run before the steps, or nullptr
        std::vector<Op> earlier;  // must succeed
        Op last;
        std::optional<StoreError> error;  // of the last step
        std::vector<Segment> segments;    // what the store holds afterwards
        std::uint64_t durable_bytes;
    };
    // The five segments sum to 10 + 5 + 0 + 0 + 1 = 16. The two segments that replace them sum to
    // 5 + 5 = 10.
    const std::vector<Segment> five = {
        {0, 10, 10}, {10, 20, 15}, {20, 30, 20}, {30, 40, 30}, {40, 50, 41}};
    // Case "checkpoint sum" adds two segments of signed_max each, so the sum overflows the signed
    // range even though each part fits. In "progress behind its start" the offset 0 is below the
    // start 1000. The trigger case aborts at the second row (idx 1), so the extended code
    // SQLITE_CONSTRAINT_TRIGGER carries the RAISE message.
    const Case cases[] = {
        {"plan of three", nullptr, {}, save_plan(plan_of(three)), std::nullopt, three, 500},
        {"five segments replaced by two",
         nullptr,
         {save_plan(plan_of(five, 50))},
         save_plan(plan_of({{0, 25, 5}, {25, 50, 30}}, 50)),
         std::nullopt,
         {{0, 25, 5}, {25, 50, 30}},
         10},
        {"checkpoint replaces the ranges",
         nullptr,
         {save_plan(plan_of(three))},
         checkpoint({{0, 1500, 1500}, {1500, 3000, 1600}}),
         std::nullopt,
         {{0, 1500, 1500}, {1500, 3000, 1600}},
         1600},
        {"checkpoint end beyond the signed range",
         nullptr,
         {save_plan(plan_of(three))},
         checkpoint({{0, 1000, 500}, {1000, just_above_signed, 1000}}),
         StoreError::range("byte count"),
         three,
         500},
        {"checkpoint sum beyond the signed range",
         nullptr,
         {save_plan(plan_of(three))},
         checkpoint({{0, signed_max, signed_max}, {0, signed_max, signed_max}}),
         StoreError::range("byte count"),
         three,
         500},
        {"checkpoint with progress behind its start",
         nullptr,
         {save_plan(plan_of(three))},
         checkpoint({{1000, 2000, 0}}),
         StoreError::range("byte count"),
         three,
         500},
        {"plan total beyond the signed range",
         nullptr,
         {save_plan(plan_of(three))},
         save_plan(plan_of({{0, 10, 0}}, just_above_signed)),
         StoreError::range("byte count"),
         three,
         500},
        {"plan segment beyond the signed range",
         nullptr,
         {save_plan(plan_of(three))},
         save_plan(plan_of({{0, just_above_signed, 0}})),
         StoreError::range("byte count"),
         three,
         500},
        {"checkpoint failing after its first row",
         "CREATE TRIGGER planted BEFORE INSERT ON segments WHEN NEW.idx = 1 "
         "BEGIN SELECT RAISE(ABORT, 'planted failure'); END",
         {save_plan(plan_of(three))},
         checkpoint({{0, 1500, 1500}, {1500, 3000, 1600}}),
         StoreError::sql(SQLITE_CONSTRAINT_TRIGGER, "planted failure"),
         three,
         500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A trigger left by an earlier case is dropped so that it cannot fail the steps of this
        // one.
        raw->exec("DROP TRIGGER IF EXISTS planted");
        const base::Uuid id = insert().id;
        for (const Op& step : c.earlier) {
            auto done = step(*store, id);
            ASSERT_TRUE(done.has_value()) << done.error();
        }
        if (c.planted_sql != nullptr)
            raw->exec(c.planted_sql);
        const DownloadRecord before = get(id);
        // The clock advances by 1 ms so that a successful last step shows as updated_at + 1.
        clock.advance(milliseconds(1));

        auto done = c.last(*store, id);
        if (c.error) {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error(), *c.error);
            // A refused step leaves the whole row unchanged, updated_at included.
            EXPECT_EQ(get(id), before);
        } else {
            ASSERT_TRUE(done.has_value()) << done.error();
            EXPECT_EQ(get(id).updated_at, before.updated_at + 1);
        }
        EXPECT_EQ(stored_segments(id), c.segments);
        EXPECT_EQ(get(id).durable_bytes, c.durable_bytes);
        // No segment row remains at or beyond the expected count, so a shorter replacement deletes
        // the surplus rows rather than overwriting only the first ones.
        EXPECT_EQ(
            raw->integer("SELECT count(*) FROM segments WHERE download_id = '" + id.to_string() +
                         "' AND idx >= " + std::to_string(c.segments.size())),
            0);
    }
}

TEST_F(PlansTest, SavedPlanIsAbsentBeforeThePlanAndAfterAReset) {
    const DownloadRecord added = insert({.max_workers = 3, .priority = Priority::High});
    const base::Uuid id = added.id;
    EXPECT_EQ(store->load_saved_plan(id).value(), std::nullopt);
    // Both a download without a plan and an unknown id load as an empty optional, not as an error.
    EXPECT_EQ(store->load_saved_plan(base::Uuid::random_v4()).value(), std::nullopt);

    ASSERT_TRUE(store->save_plan(id, plan_of(three)).has_value());
    auto loaded = store->load_saved_plan(id);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(**loaded, (SavedPlan{.total_bytes = 3000,
                                   .name = "file.bin",
                                   .final_url = "https://cdn.example.test/file.bin",
                                   .partial_path = "/downloads/file.bin.ab12.quillo-part",
                                   .strong_etag = "\"v1\"",
                                   .segments = three}));
    ASSERT_TRUE(store->set_state(id, DownloadState::Paused, "Paused").has_value());
    // begin_finalization moves the row to Finalizing, so Paused is set again before the reset.
    ASSERT_TRUE(store->begin_finalization(id, "/p", "/f").has_value());
    ASSERT_TRUE(store->set_state(id, DownloadState::Paused, "Paused").has_value());

    // The reset drops the plan, the finalization and the byte counts, while the state, reason,
    // worker count, priority and URL stay.
    ASSERT_TRUE(store->reset_download(id).has_value());
    EXPECT_EQ(store->load_saved_plan(id).value(), std::nullopt);
    EXPECT_EQ(store->get_finalization(id).value(), std::nullopt);
    const DownloadRecord reset = get(id);
    EXPECT_EQ(reset.state, DownloadState::Paused);
    EXPECT_EQ(reset.reason, "Paused");
    EXPECT_EQ(reset.durable_bytes, 0u);
    EXPECT_EQ(reset.total_bytes, std::nullopt);
    EXPECT_EQ(reset.strong_etag, std::nullopt);
    EXPECT_EQ(reset.max_workers, 3u);
    EXPECT_EQ(reset.priority, Priority::High);
    EXPECT_EQ(reset.url, added.url);
    EXPECT_EQ(raw->integer("SELECT count(*) FROM segments"), 0);

    // A plan of no segments, no total and no validator is still a plan.
    ASSERT_TRUE(
        store->save_plan(id, {.name = "n", .final_url = "u", .partial_path = "/p"}).has_value());
    loaded = store->load_saved_plan(id);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_TRUE((*loaded)->segments.empty());
    EXPECT_EQ((*loaded)->total_bytes, std::nullopt);
}

TEST_F(PlansTest, NegativeStoredSegmentFailsTheLoad) {
    const base::Uuid id = insert().id;
    ASSERT_TRUE(store->save_plan(id, plan_of(three)).has_value());
    // A stored offset below zero fails the whole load with Range.
    raw->exec("UPDATE segments SET durable_offset = -1 WHERE idx = 2");
    EXPECT_EQ(store->load_saved_plan(id).error(), StoreError::range("byte count"));
}

TEST_F(PlansTest, FinalizationAndCompletion) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> total;
        std::optional<std::string> digest;
        std::uint64_t durable_after;
    };
    const Case cases[] = {
        {"known total", 1000, "e3b0c442", 1000},
        {"unknown total", std::nullopt, std::nullopt, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const base::Uuid id = insert().id;
        ASSERT_TRUE(
            store->save_plan(id, plan_of({{0, 600, 600}, {600, 1000, 600}}, c.total)).has_value());
        ASSERT_TRUE(store->set_state(id, DownloadState::Downloading, "busy").has_value());
        EXPECT_EQ(store->get_finalization(id).value(), std::nullopt);

        ASSERT_TRUE(store->begin_finalization(id, "/d/a.part", "/d/a").has_value());
        // A second begin_finalization replaces the first paths and does not add a row, as the
        // count of 1 confirms.
        ASSERT_TRUE(store->begin_finalization(id, "/d/b.part", "/d/b").has_value());
        EXPECT_EQ(store->get_finalization(id).value(),
                  (FinalizationRecord{.partial_path = "/d/b.part", .final_path = "/d/b"}));
        EXPECT_EQ(raw->integer("SELECT count(*) FROM finalizations"), 1);
        EXPECT_EQ(get(id).state, DownloadState::Finalizing);
        EXPECT_EQ(get(id).reason, std::nullopt);

        ASSERT_TRUE(store->set_state(id, DownloadState::Finalizing, "moving").has_value());
        const std::optional<std::string_view> digest =
            c.digest ? std::optional<std::string_view>(*c.digest) : std::nullopt;
        // Completion clears the partial path, the reason, the finalization row and the segments,
        // while it records the final path and the digest.
        ASSERT_TRUE(store->complete_download(id, "/d/b", digest).has_value());
        const DownloadRecord done = get(id);
        EXPECT_EQ(done.state, DownloadState::Completed);
        EXPECT_EQ(done.reason, std::nullopt);
        EXPECT_EQ(done.final_path, "/d/b");
        EXPECT_EQ(done.partial_path, std::nullopt);
        EXPECT_EQ(done.actual_sha256, c.digest);
        EXPECT_EQ(done.durable_bytes, c.durable_after);
        EXPECT_EQ(done.total_bytes, c.total);
        EXPECT_EQ(done.name, "file.bin");
        EXPECT_EQ(store->get_finalization(id).value(), std::nullopt);
        EXPECT_EQ(raw->integer("SELECT count(*) FROM segments"), 0);
        raw->exec("DELETE FROM downloads");
    }
}

TEST_F(PlansTest, CheckpointsFromManyThreadsNeverInterleave) {
    // The connection has no mutex of its own: only the store's lock keeps these apart.
    constexpr int writers = 4;
    constexpr int rounds = 50;
    std::vector<base::Uuid> ids;
    for (int i = 0; i < writers; ++i)
        ids.push_back(insert().id);
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                const base::Uuid id = ids[static_cast<std::size_t>(w)];
                for (std::uint64_t r = 1; r <= rounds; ++r) {
                    // Each round's two segments hold r durable bytes each, so after 50 rounds
                    // durable_bytes is 2 × 50 = 100.
                    const std::vector<Segment> segments = {{0, 100, r}, {100, 200, 100 + r}};
                    if (!store->save_progress(id, segments) || !store->load_saved_plan(id) ||
                        !store->list_download_rows()) {
                        ++failures;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures, 0);
    for (const auto& id : ids) {
        EXPECT_EQ(get(id).durable_bytes, 2u * rounds);
        // Exactly two segment rows per id remain, which shows that checkpoints never mixed their
        // deletes and inserts.
        EXPECT_EQ(raw->integer("SELECT count(*) FROM segments WHERE download_id = '" +
                               id.to_string() + "'"),
                  2);
    }
}

TEST_F(PlansTest, UnknownIdIsRefusedByTheForeignKeyWhereARowIsInserted) {
    const base::Uuid missing = base::Uuid::random_v4();
    const auto foreign_key_failure = [](const StoreResult<void>& r) {
        return !r.has_value() && r.error().sql_code == SQLITE_CONSTRAINT_FOREIGNKEY;
    };
    // A plan with segments inserts segment rows, so the foreign key refuses an unknown id.
    EXPECT_TRUE(foreign_key_failure(store->save_plan(missing, plan_of(three))));
    EXPECT_TRUE(foreign_key_failure(store->save_progress(missing, three)));
    EXPECT_TRUE(foreign_key_failure(store->begin_finalization(missing, "/p", "/f")));
    // Calls that insert no segment or finalization row succeed for an unknown id and change
    // nothing.
    EXPECT_TRUE(store->save_plan(missing, plan_of({})).has_value());
    EXPECT_TRUE(store->save_progress(missing, {}).has_value());
    EXPECT_TRUE(store->complete_download(missing, "/f", std::nullopt).has_value());
    EXPECT_TRUE(store->reset_download(missing).has_value());
    EXPECT_EQ(raw->integer("SELECT count(*) FROM segments"), 0);
}

}  // namespace
}  // namespace quillo::store
