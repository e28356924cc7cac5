/*
 * Exercises the downloads table through the store fixture: rows are inserted, read, updated and
 * deleted, and each column's round trip, default and update rule is checked. Unsigned counts above
 * the signed 64-bit limit must be refused before any write, and bad values planted straight into a
 * row must fail the read with their own error. The fixture's `raw` handle runs SQL beside the
 * store to plant, count or corrupt rows, and its fake `clock` supplies the millisecond times that
 * become created_at and updated_at. The tests also fix the order of the queue, the listing and the
 * visit, and show that deleting many rows is all or nothing.
 */
#include <gtest/gtest.h>

#include <limits>

#include "store/tests/store_fixture.h"

namespace quillo::store {
namespace {

using std::chrono::milliseconds;

// 2^63 is one past the largest signed 64-bit value, so it is the smallest count that a signed
// SQLite integer column cannot hold.
constexpr std::uint64_t above_signed = std::uint64_t{1} << 63;  // 9223372036854775808

class DownloadsTest : public testing::StoreFixture {};

TEST_F(DownloadsTest, InsertedRowReadsBackWithDefaults) {
    // Every optional field is set so that each column's round trip is checked at once.
    const NewDownload queued{.url = "https://example.test/a.iso",
                             .dest_dir = "/home/u/Downloads",
                             .requested_name = "a.iso",
                             .max_workers = 4,
                             .expected_sha256 = "ab12",
                             .priority = Priority::High,
                             .rate_limit = 1000,
                             .media_format = "best"};
    const DownloadRecord r = insert(queued);
    // 36 characters is the hyphenated text form of a UUID: 32 hex digits and four hyphens.
    EXPECT_EQ(r.id.to_string().size(), 36u);
    EXPECT_EQ(r.url, "https://example.test/a.iso");
    EXPECT_EQ(r.dest_dir, "/home/u/Downloads");
    EXPECT_EQ(r.requested_name, "a.iso");
    EXPECT_EQ(r.state, DownloadState::Queued);
    EXPECT_EQ(r.reason, std::nullopt);
    EXPECT_EQ(r.max_workers, 4u);
    EXPECT_EQ(r.expected_sha256, "ab12");
    EXPECT_EQ(r.priority, Priority::High);
    EXPECT_EQ(r.rate_limit, 1000u);
    EXPECT_EQ(r.media_format, "best");
    // created_at is the fake clock's reading at the moment of the insert.
    EXPECT_EQ(r.created_at, 1'700'000'000'000);
    // Reading the row back gives the same record the insert returned, so the returned record shows
    // what was actually stored.
    EXPECT_EQ(r, get(r.id));

    // With start false the row begins paused with the reason "Not started" instead of queued. The
    // fields left out take their defaults: no attempts, no bytes, Normal priority, and no name or
    // size.
    const DownloadRecord paused = insert({.start = false});
    EXPECT_EQ(paused.state, DownloadState::Paused);
    EXPECT_EQ(paused.reason, "Not started");
    EXPECT_EQ(paused.attempts, 0u);
    EXPECT_EQ(paused.durable_bytes, 0u);
    EXPECT_EQ(paused.priority, Priority::Normal);
    // One clock reading stamps both created_at and updated_at.
    EXPECT_EQ(paused.created_at, paused.updated_at);
    EXPECT_EQ(paused.name, std::nullopt);
    EXPECT_EQ(paused.total_bytes, std::nullopt);
}

TEST_F(DownloadsTest, PathThatIsNotUtf8IsStoredWithReplacementCharacters) {
    // The text column receives the path with its invalid byte replaced, so the stored directory
    // differs from the path that was given.
    const DownloadRecord r = insert({.dest_dir = std::filesystem::path("/d/caf\xe9/x")});
    // EF BF BD is the UTF-8 encoding of U+FFFD, the Unicode replacement character.
    EXPECT_EQ(r.dest_dir, "/d/caf\xEF\xBF\xBD/x");
}

// Each case must fail with Range naming its field. rate_limit is checked as a "byte count", while
// max_workers carries its own label; the largest unsigned value is refused just as 2^63 is.
TEST_F(DownloadsTest, CountsBeyondTheSignedRangeAreRefusedBeforeWriting) {
    struct Case {
        NewDownload download;
        const char* label;
    };
    const Case cases[] = {
        {{.url = "u", .dest_dir = "/d", .rate_limit = above_signed}, "byte count"},
        {{.url = "u", .dest_dir = "/d", .max_workers = above_signed}, "max_workers"},
        {{.url = "u", .dest_dir = "/d", .max_workers = std::numeric_limits<std::uint64_t>::max()},
         "max_workers"},
    };
    for (const auto& c : cases) {
        auto inserted = store->insert_download(c.download);
        ASSERT_FALSE(inserted.has_value()) << c.label;
        EXPECT_EQ(inserted.error(), StoreError::range(c.label));
    }
    // No row exists, which shows that the refusals happen before anything is written.
    EXPECT_EQ(raw->integer("SELECT count(*) FROM downloads"), 0);

    // The largest storable values are kept exactly.
    const auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // 9223372036854775807, the signed maximum, is accepted for both columns and read back
    // unchanged.
    const DownloadRecord r = insert({.max_workers = top, .rate_limit = top});
    EXPECT_EQ(r.max_workers, top);
    EXPECT_EQ(r.rate_limit, top);
}

// Each case plants one value the store itself would never write, then reads the row. Unknown state
// text gives State; the match is exact, so 'Queued' and ' queued' fail. A malformed id, a negative
// count, or attempts of 2^32 (past 32 bits) give Range with the field's label. A value of the
// wrong storage type gives Sql from the statement layer.
TEST_F(DownloadsTest, PlantedBadRowsFailToReadWithTheirOwnError) {
    struct Case {
        const char* set;  // SQL assignment planted into the row
        StoreErrorKind kind;
        const char* message;  // the label or stored text; nullptr: only the kind is checked
    };
    const Case cases[] = {
        {"state = 'Queued'", StoreErrorKind::State, "Queued"},
        {"state = ''", StoreErrorKind::State, ""},
        {"state = ' queued'", StoreErrorKind::State, " queued"},
        {"id = 'not-a-uuid'", StoreErrorKind::Range, "id"},
        {"total_bytes = -1", StoreErrorKind::Range, "byte count"},
        {"durable_bytes = -1", StoreErrorKind::Range, "byte count"},
        {"rate_limit = -5", StoreErrorKind::Range, "byte count"},
        {"max_workers = -1", StoreErrorKind::Range, "max_workers"},
        {"attempts = 4294967296", StoreErrorKind::Range, "attempts"},
        {"attempts = -1", StoreErrorKind::Range, "attempts"},
        {"total_bytes = 'lots'", StoreErrorKind::Sql,
         "invalid column type TEXT for column 'total_bytes' (expected INTEGER)"},
        {"reason = x'00'", StoreErrorKind::Sql, nullptr},
        {"retry_at = 1.5", StoreErrorKind::Sql, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        // Clearing the table first leaves exactly one row, so the listing's error can only come
        // from the planted value.
        raw->exec("DELETE FROM downloads");
        const DownloadRecord r = insert();
        exec_for(r.id, std::string("UPDATE downloads SET ") + c.set + " WHERE id = $ID");
        // Once the id itself is overwritten, the row cannot be fetched by its old id, so a nil
        // UUID marks that the single-row read is skipped.
        const base::Uuid read_id = std::string(c.set).starts_with("id =") ? base::Uuid() : r.id;

        // The listing fails as a whole on the bad row rather than skipping it.
        auto listed = store->list_download_rows();
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error().kind, c.kind) << listed.error();
        if (c.message != nullptr) {
            EXPECT_EQ(listed.error().message, c.message);
        }
        if (read_id != base::Uuid()) {
            auto one = store->get_download(read_id);
            ASSERT_FALSE(one.has_value());
            // A single-row read reports the very same error as the listing.
            EXPECT_EQ(one.error(), listed.error());
        }
    }
}

// These values are never written by the store but must still decode. An unknown priority 7 reads
// as Normal while 0 reads as Low, attempts may reach the 32-bit maximum 4294967295, and negative
// times are kept as they are.
TEST_F(DownloadsTest, OddButValidStoredValuesRead) {
    const DownloadRecord r = insert();
    exec_for(r.id,
             "UPDATE downloads SET priority = 7, attempts = 4294967295, total_bytes = NULL, "
             "retry_at = -5, created_at = -1 WHERE id = $ID");
    const DownloadRecord read = get(r.id);
    EXPECT_EQ(read.priority, Priority::Normal);
    EXPECT_EQ(read.attempts, 4294967295u);
    EXPECT_EQ(read.total_bytes, std::nullopt);
    EXPECT_EQ(read.retry_at, -5);
    EXPECT_EQ(read.created_at, -1);

    exec_for(r.id, "UPDATE downloads SET priority = 0 WHERE id = $ID");
    EXPECT_EQ(get(r.id).priority, Priority::Low);
}

TEST_F(DownloadsTest, QueuedIdsComeInStartOrder) {
    // Insert times 5, 1 and 3 are out of order on purpose. The expected order is High before
    // Normal and, within one priority, the older created_at first: high_early (3), high_late (5),
    // normal_early (1).
    clock.set_unix_ms(5);
    const auto high_late = insert({.priority = Priority::High}).id;
    clock.set_unix_ms(1);
    const auto normal_early = insert({.priority = Priority::Normal}).id;
    clock.set_unix_ms(3);
    const auto high_early = insert({.priority = Priority::High}).id;
    // This row is High, yet paused rows never appear among the queued ids.
    insert({.priority = Priority::High, .start = false});  // paused: not queued

    auto ids = store->queued_ids();
    ASSERT_TRUE(ids.has_value()) << ids.error();
    EXPECT_EQ(*ids, (std::vector<base::Uuid>{high_early, high_late, normal_early}));

    // The row with created_at 1 is the queued normal_early row. A malformed id there fails the
    // whole call instead of dropping that id.
    raw->exec("UPDATE downloads SET id = 'x' WHERE created_at = 1");
    EXPECT_EQ(store->queued_ids().error(), StoreError::range("id"));
}

TEST_F(DownloadsTest, ListIsNewestFirstThenById) {
    // Rows a and b share created_at 100, so their order comes from the id text compared ascending,
    // which the min and max comparators below reproduce.
    clock.set_unix_ms(100);
    const auto a = insert().id;
    const auto b = insert().id;
    clock.set_unix_ms(200);
    const auto newest = insert().id;

    auto rows = store->list_download_rows();
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].id, newest);
    EXPECT_EQ((*rows)[1].id,
              std::min(a, b, [](auto& x, auto& y) { return x.to_string() < y.to_string(); }));
    EXPECT_EQ((*rows)[2].id,
              std::max(a, b, [](auto& x, auto& y) { return x.to_string() < y.to_string(); }));
}

// visit_download_rows must hand out the same rows, in the same order, as list_download_rows. Each
// view converts with to_record, and row_view turns a record back into a view.
TEST_F(DownloadsTest, VisitHandsOutTheListsRowsInItsOrder) {
    clock.set_unix_ms(100);
    const DownloadRecord full = insert({.url = "https://example.test/full.iso",
                                        .requested_name = "asked.iso",
                                        .max_workers = 3,
                                        .expected_sha256 = "ab",
                                        .priority = Priority::Low,
                                        .rate_limit = 7,
                                        .media_format = "video:720"});
    ASSERT_TRUE(store->save_plan(full.id, {.name = "full.iso",
                                           .final_url = "https://cdn.test/full.iso",
                                           .partial_path = "/downloads/full.iso.x.quillo-part",
                                           .total_bytes = 10,
                                           .strong_etag = "\"e\"",
                                           .segments = {{0, 10, 4}}}));
    // The plan, the retry and the completion below fill columns that stay empty on a plain insert,
    // so the comparison covers them too.
    ASSERT_TRUE(store->schedule_retry(full.id, 2, 555, "network error"));
    clock.set_unix_ms(200);
    const DownloadRecord done = insert();
    ASSERT_TRUE(store->complete_download(done.id, "/downloads/file.bin", "cd"));
    // Moving the clock back to 50 makes this paused row the oldest, so it comes last in the
    // newest-first order.
    clock.set_unix_ms(50);
    insert({.start = false});

    const auto listed = store->list_download_rows();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::vector<DownloadRecord> visited;
    ASSERT_TRUE(store->visit_download_rows(
        [&](const DownloadRowView& row) { visited.push_back(to_record(row)); }));
    EXPECT_EQ(visited, *listed);
    ASSERT_EQ(visited.size(), 3u);
    EXPECT_EQ(visited[1], get(full.id));
    EXPECT_EQ(to_record(row_view(visited[1])), visited[1]);
    EXPECT_EQ(store->count_downloads(), 3u);

    // A bad row ends the visit with its error, after the rows before it.
    raw->exec("UPDATE downloads SET state = 'gone' WHERE created_at = 50");
    std::size_t seen = 0;
    auto failed = store->visit_download_rows([&](const DownloadRowView&) { ++seen; });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), StoreError::state("gone"));
    EXPECT_EQ(seen, 2u);
}

TEST_F(DownloadsTest, UpdatesChangeOnlyTheirColumns) {
    const DownloadRecord original = insert({.rate_limit = 50});
    const base::Uuid id = original.id;
    // The clock advances before each group of writes so the test can see which calls restamp
    // updated_at: 10 ms per step past created_at.
    clock.advance(milliseconds(10));

    ASSERT_TRUE(store->set_state(id, DownloadState::Failed, "Server said no").has_value());
    DownloadRecord r = get(id);
    EXPECT_EQ(r.state, DownloadState::Failed);
    EXPECT_EQ(r.reason, "Server said no");
    EXPECT_EQ(r.updated_at, original.created_at + 10);

    // A null reason is stored as SQL NULL, not as empty text, as the count of NULL reasons shows.
    ASSERT_TRUE(store->set_state(id, DownloadState::Paused, std::nullopt).has_value());
    EXPECT_EQ(get(id).reason, std::nullopt);
    EXPECT_EQ(raw->integer("SELECT count(*) FROM downloads WHERE reason IS NULL"), 1);

    clock.advance(milliseconds(10));
    ASSERT_TRUE(store->schedule_retry(id, 3, 123456, "Retrying in 4 s").has_value());
    r = get(id);
    EXPECT_EQ(r.state, DownloadState::WaitingRetry);
    EXPECT_EQ(r.attempts, 3u);
    EXPECT_EQ(r.retry_at, 123456);
    EXPECT_EQ(r.reason, "Retrying in 4 s");
    EXPECT_EQ(r.updated_at, original.created_at + 20);

    // Only from the expected state; another state, or none, is left as it is.
    EXPECT_EQ(store->set_state_if(id, DownloadState::Paused, DownloadState::Queued, std::nullopt),
              false);
    EXPECT_EQ(get(id).state, DownloadState::WaitingRetry);
    EXPECT_EQ(get(id).reason, "Retrying in 4 s");
    // An id with no row makes set_state_if return false rather than an error.
    EXPECT_EQ(store->set_state_if(base::Uuid::random_v4(), DownloadState::WaitingRetry,
                                  DownloadState::Queued, std::nullopt),
              false);
    // When the expected state matches, the state and reason are replaced (here the reason becomes
    // null), and attempts stay at 3.
    ASSERT_EQ(
        store->set_state_if(id, DownloadState::WaitingRetry, DownloadState::Queued, std::nullopt),
        true);
    EXPECT_EQ(get(id).state, DownloadState::Queued);
    EXPECT_EQ(get(id).reason, std::nullopt);
    EXPECT_EQ(get(id).attempts, 3u);
    // WaitingRetry is restored so that the next step can show clear_retry leaving the state alone.
    ASSERT_TRUE(store->set_state(id, DownloadState::WaitingRetry, "Retrying in 4 s"));

    clock.advance(milliseconds(10));
    // clear_retry zeroes attempts and nulls retry_at but keeps the state and updated_at: the clock
    // now reads +30 while updated_at stays at +20.
    ASSERT_TRUE(store->clear_retry(id).has_value());
    r = get(id);
    EXPECT_EQ(r.attempts, 0u);
    EXPECT_EQ(r.retry_at, std::nullopt);
    EXPECT_EQ(r.updated_at, original.created_at + 20);  // left alone
    EXPECT_EQ(r.state, DownloadState::WaitingRetry);

    ASSERT_TRUE(store->update_priority(id, Priority::Low).has_value());
    EXPECT_EQ(get(id).priority, Priority::Low);
    // update_priority does restamp, taking the clock's +30.
    EXPECT_EQ(get(id).updated_at, original.created_at + 30);

    ASSERT_TRUE(store->update_rate_limit(id, std::nullopt).has_value());
    EXPECT_EQ(get(id).rate_limit, std::nullopt);
    ASSERT_TRUE(store->update_rate_limit(id, 2048).has_value());
    EXPECT_EQ(get(id).rate_limit, 2048u);

    ASSERT_TRUE(store->update_name_and_size(id, "file.bin", 1000).has_value());
    // A null size keeps the stored total of 1000 while the name is still replaced.
    ASSERT_TRUE(store->update_name_and_size(id, "renamed.bin", std::nullopt).has_value());
    r = get(id);
    EXPECT_EQ(r.name, "renamed.bin");
    EXPECT_EQ(r.total_bytes, 1000u);
    ASSERT_TRUE(store->update_name_and_size(id, "renamed.bin", 5).has_value());
    EXPECT_EQ(get(id).total_bytes, 5u);

    // The first count is durable_bytes and the second is total_bytes. A null total leaves the
    // stored 5 in place.
    ASSERT_TRUE(store->update_byte_counts(id, 3, std::nullopt).has_value());
    r = get(id);
    EXPECT_EQ(r.durable_bytes, 3u);
    EXPECT_EQ(r.total_bytes, 5u);
    ASSERT_TRUE(store->update_byte_counts(id, 4, 4).has_value());
    EXPECT_EQ(get(id).total_bytes, 4u);
}

// Each call has one value of 2^63 and must fail with Range. The final whole-record comparison
// shows that nothing else changed either, not even updated_at, although the clock moved.
TEST_F(DownloadsTest, OutOfRangeUpdatesLeaveTheRowUnchanged) {
    const base::Uuid id = insert({.rate_limit = 50}).id;
    ASSERT_TRUE(store->update_name_and_size(id, "f", 10).has_value());
    const DownloadRecord before = get(id);
    clock.advance(milliseconds(10));

    EXPECT_EQ(store->update_rate_limit(id, above_signed).error(), StoreError::range("byte count"));
    EXPECT_EQ(store->update_name_and_size(id, "other", above_signed).error(),
              StoreError::range("byte count"));
    EXPECT_EQ(store->update_byte_counts(id, above_signed, 1).error(),
              StoreError::range("byte count"));
    EXPECT_EQ(store->update_byte_counts(id, 1, above_signed).error(),
              StoreError::range("byte count"));
    EXPECT_EQ(get(id), before);
}

TEST_F(DownloadsTest, MissingIdsChangeNothingAndSucceed) {
    const DownloadRecord kept = insert();
    const base::Uuid missing = base::Uuid::random_v4();
    // For an id with no row, each write changes nothing and still succeeds.
    EXPECT_TRUE(store->delete_download(missing).has_value());
    EXPECT_TRUE(store->set_state(missing, DownloadState::Failed, "x").has_value());
    EXPECT_TRUE(store->clear_retry(missing).has_value());
    EXPECT_TRUE(store->update_priority(missing, Priority::High).has_value());
    // A lookup of a missing id succeeds with an empty optional; only a failed read is an error.
    auto absent = store->get_download(missing);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
    EXPECT_EQ(get(kept.id), kept);

    ASSERT_TRUE(store->delete_download(kept.id).has_value());
    EXPECT_FALSE(store->get_download(kept.id)->has_value());
}

// Many rows go together or not at all: a refusal of the last one keeps the first ones too.
TEST_F(DownloadsTest, DeletingManyRowsIsAllOrNothing) {
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(insert().id);
    }
    const DownloadRecord kept = insert();
    // The trigger aborts the deletion of the last id only. The count still at 4 shows that the two
    // rows deleted before it in the same call were restored.
    exec_for(ids.back(), "CREATE TRIGGER refuse BEFORE DELETE ON downloads WHEN old.id = $ID "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto refused = store->delete_downloads(ids);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(*store->count_downloads(), 4u);

    raw->exec("DROP TRIGGER refuse");
    // Without the trigger all three go, and the row not listed in ids is untouched.
    auto deleted = store->delete_downloads(ids);
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(*store->count_downloads(), 1u);
    EXPECT_EQ(get(kept.id), kept);
}

TEST(DownloadState, NamesRoundTripAndOnlyExactNamesParse) {
    // The states are the codes 0 through 7, and each name parses back to the same state.
    for (int code = 0; code <= 7; ++code) {
        const auto state = static_cast<DownloadState>(code);
        EXPECT_EQ(parse_state(state_name(state)), state);
    }
    EXPECT_EQ(state_name(DownloadState::WaitingRetry), "waiting_retry");
    // Parsing is case-sensitive, so an upper-case name fails with State carrying that text.
    EXPECT_EQ(parse_state("QUEUED").error(), StoreError::state("QUEUED"));
}

TEST(NowUnixMs, ClockBefore1970ReadsAsZero) {
    // A clock reading before the epoch, here -5000 ms, is clamped to 0, while later readings pass
    // through unchanged.
    base::FakeClock clock(-5000);
    EXPECT_EQ(now_unix_ms(clock), 0);
    clock.set_unix_ms(1234);
    EXPECT_EQ(now_unix_ms(clock), 1234);
}

}  // namespace
}  // namespace quillo::store
