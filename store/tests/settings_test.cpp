/*
 * Tests the store's key-value settings and its idempotency hand-off keys on the fixture's fake
 * clock, checking the store's answers and the row counts seen through the raw connection. A
 * hand-off key stops answering once it is more than one day old. It follows the latest download
 * recorded under it and answers only while that download exists. Deleting a download removes its
 * dependent rows but leaves its hand-off row.
 */
#include <gtest/gtest.h>

#include "store/tests/store_fixture.h"

namespace quillo::store {
namespace {

using std::chrono::milliseconds;

// One day in milliseconds, the hand-off lifetime that the tests step the clock around.
constexpr milliseconds day{86'400'000};

class SettingsTest : public testing::StoreFixture {};

TEST_F(SettingsTest, SetReplaceAndDelete) {
    EXPECT_EQ(store->get_setting("adaptive").value(), std::nullopt);
    ASSERT_TRUE(store->set_setting("adaptive", "1").has_value());
    EXPECT_EQ(store->get_setting("adaptive").value(), "1");
    ASSERT_TRUE(store->set_setting("adaptive", "0").has_value());
    EXPECT_EQ(store->get_setting("adaptive").value(), "0");
    // Replacing a value updates the one row for the key rather than adding another.
    EXPECT_EQ(raw->integer("SELECT count(*) FROM settings WHERE key = 'adaptive'"), 1);

    // Keys and values are taken as they are: quotes reach SQL only as parameters.
    ASSERT_TRUE(store->set_setting("app.x'; DROP TABLE settings; --", "it's").has_value());
    EXPECT_EQ(store->get_setting("app.x'; DROP TABLE settings; --").value(), "it's");
    // The empty key and the empty value are stored like any other.
    ASSERT_TRUE(store->set_setting("", "").has_value());
    EXPECT_EQ(store->get_setting("").value(), "");

    // nullopt deletes the key, and deleting a key that was never set still succeeds.
    ASSERT_TRUE(store->set_setting("adaptive", std::nullopt).has_value());
    EXPECT_EQ(store->get_setting("adaptive").value(), std::nullopt);
    EXPECT_TRUE(store->set_setting("never-set", std::nullopt).has_value());
}

TEST_F(SettingsTest, HandoffKeysLiveExactlyOneDay) {
    const base::Uuid first = insert().id;
    ASSERT_TRUE(store->record_handoff("day_and_1ms", first).has_value());
    clock.advance(milliseconds(1));
    ASSERT_TRUE(store->record_handoff("one_day", first).has_value());
    clock.advance(milliseconds(1));
    ASSERT_TRUE(store->record_handoff("younger", first).has_value());
    clock.advance(day - milliseconds(1));  // "day_and_1ms" is now one day and 1 ms old

    // At this point the three keys are one day plus 1 ms, exactly one day, and one day minus 1 ms
    // old. Only the first is gone, so a key still answers at exactly one day.
    EXPECT_EQ(store->find_handoff("day_and_1ms").value(), std::nullopt);
    EXPECT_EQ(store->find_handoff("one_day").value(), first);
    EXPECT_EQ(store->find_handoff("younger").value(), first);
    EXPECT_EQ(store->find_handoff("unknown").value(), std::nullopt);

    // Recording any key prunes what has aged out, and only that.
    EXPECT_EQ(raw->integer("SELECT count(*) FROM handoffs"), 3);
    // The prune removes day_and_1ms and the insert adds new, so the count stays at 3.
    ASSERT_TRUE(store->record_handoff("new", first).has_value());
    EXPECT_EQ(raw->integer("SELECT count(*) FROM handoffs WHERE idempotency_key = 'day_and_1ms'"),
              0);
    EXPECT_EQ(raw->integer("SELECT count(*) FROM handoffs"), 3);
    EXPECT_EQ(store->find_handoff("one_day").value(), first);
}

TEST_F(SettingsTest, HandoffKeyFollowsItsLatestDownloadAndOnlyWhileItExists) {
    const base::Uuid first = insert().id;
    const base::Uuid second = insert().id;
    ASSERT_TRUE(store->record_handoff("k", first).has_value());
    // Recording an existing key moves it to the newer download.
    ASSERT_TRUE(store->record_handoff("k", second).has_value());
    EXPECT_EQ(store->find_handoff("k").value(), second);

    ASSERT_TRUE(store->delete_download(second).has_value());
    EXPECT_EQ(store->find_handoff("k").value(), std::nullopt);
    // The row outlives its download until it ages out.
    EXPECT_EQ(raw->integer("SELECT count(*) FROM handoffs WHERE idempotency_key = 'k'"), 1);

    ASSERT_TRUE(store->record_handoff("bad", first).has_value());
    // Both tables are given an id that is not a UUID, so find_handoff fails with a range error on
    // "id" instead of returning a value.
    raw->exec("UPDATE downloads SET id = 'nope' WHERE id = '" + first.to_string() + "'");
    raw->exec("UPDATE handoffs SET download_id = 'nope' WHERE idempotency_key = 'bad'");
    EXPECT_EQ(store->find_handoff("bad").error(), StoreError::range("id"));
}

TEST_F(SettingsTest, DeletingADownloadTakesItsRowsButNotItsHandoff) {
    const base::Uuid id = insert().id;
    // A plan with one segment and a started finalization give the download rows in segments and
    // finalizations, and the secret row is planted raw.
    ASSERT_TRUE(
        store
            ->save_plan(
                id, {.name = "n", .final_url = "u", .partial_path = "/p", .segments = {{0, 10, 5}}})
            .has_value());
    ASSERT_TRUE(store->begin_finalization(id, "/p", "/f").has_value());
    exec_for(id,
             "INSERT INTO secrets (download_id, scope_origin, encrypted_payload, created_at) "
             "VALUES ($ID, 'https://example.test', x'01', 0)");
    ASSERT_TRUE(store->record_handoff("k", id).has_value());

    ASSERT_TRUE(store->delete_download(id).has_value());
    for (const char* table : {"segments", "finalizations", "secrets"}) {
        EXPECT_EQ(raw->integer(std::string("SELECT count(*) FROM ") + table), 0) << table;
    }
    // The hand-off row stays, so the key can outlive its download until it ages out.
    EXPECT_EQ(raw->integer("SELECT count(*) FROM handoffs"), 1);
}

}  // namespace
}  // namespace quillo::store
