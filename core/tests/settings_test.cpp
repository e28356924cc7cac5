/*
 * Exercises the core settings accessors against a real store: reads that fall back to defaults,
 * writes that clamp before storing, the global limit that reaches the rate limiter only once it is
 * stored, and app settings kept under an "app." prefix. Each test writes rows through the store or
 * the accessors, then checks them both through the accessors and through raw SQL. Each test ends
 * with break_settings, so its last checks run against a store whose settings statements fail.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "store/tests/store_fixture.h"

namespace quillo::core {
namespace {

class SettingsTest : public store::testing::StoreFixture {
  protected:
    // The raw text stored under `key`, or none when no row exists, so a test sees exactly what an
    // accessor wrote and not only what it reads back.
    std::optional<std::string> row(std::string_view key) {
        return raw->text("SELECT value FROM settings WHERE key = '" + std::string(key) + "'");
    }

    // Every later statement on the settings table fails.
    void break_settings() { raw->exec("DROP TABLE settings"); }
};

TEST_F(SettingsTest, ReadsFallBackToTheirDefaults) {
    struct Case {
        std::optional<std::string> stored;
        std::uint64_t connections;
        bool adaptive;
    };
    // Each case stores one text under both keys. max_connections is clamped to 1..16 ("0" gives 1;
    // "40" and the largest 64-bit value give 16) and accepts a leading "+". It falls back to 8 on
    // a missing row, a leading space, a word, empty text or a number past 64 bits. adaptive is on
    // only for exactly "1".
    const Case cases[] = {
        {std::nullopt, 8, false},
        {"1", 1, true},
        {"0", 1, false},
        {"40", 16, false},
        {"+16", 16, false},
        {" 1", 8, false},
        {"true", 8, false},
        {"", 8, false},
        {"18446744073709551615", 16, false},
        {"18446744073709551616", 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(no row)"));
        ASSERT_TRUE(store->set_setting("max_connections", c.stored).has_value());
        ASSERT_TRUE(store->set_setting("adaptive", c.stored).has_value());
        EXPECT_EQ(read_max_connections(*store), c.connections);
        EXPECT_EQ(adaptive_enabled(*store), c.adaptive);
    }

    // Valid values are stored first, so the defaults seen after the table is dropped come from the
    // failed read and not from a missing row.
    ASSERT_TRUE(store->set_setting("max_connections", "4").has_value());
    ASSERT_TRUE(store->set_setting("adaptive", "1").has_value());
    break_settings();
    EXPECT_EQ(read_max_connections(*store), 8u);
    EXPECT_FALSE(adaptive_enabled(*store));
}

TEST_F(SettingsTest, WritesStoreTheClampedText) {
    // Writes clamp before storing: 0 is stored as "1" and 99 as "16".
    ASSERT_TRUE(store_max_connections(*store, 0).has_value());
    EXPECT_EQ(row("max_connections"), "1");
    ASSERT_TRUE(store_max_connections(*store, 99).has_value());
    EXPECT_EQ(row("max_connections"), "16");
    ASSERT_TRUE(store_max_connections(*store, 5).has_value());
    EXPECT_EQ(read_max_connections(*store), 5u);

    ASSERT_TRUE(store_adaptive(*store, true).has_value());
    EXPECT_EQ(row("adaptive"), "1");
    ASSERT_TRUE(store_adaptive(*store, false).has_value());
    EXPECT_EQ(row("adaptive"), "0");

    break_settings();
    EXPECT_FALSE(store_max_connections(*store, 3).has_value());
    EXPECT_FALSE(store_adaptive(*store, true).has_value());
}

TEST_F(SettingsTest, GlobalLimitReachesTheLimiterOnlyAfterItIsStored) {
    const auto limiter = engine::RateLimiter::create(std::nullopt, clock);
    EXPECT_EQ(current_global_limit(*limiter), std::nullopt);

    ASSERT_TRUE(store_global_limit(*store, *limiter, 500'000).has_value());
    EXPECT_EQ(row("global_limit"), "500000");
    EXPECT_EQ(current_global_limit(*limiter), 500'000u);

    // A limit of 0 deletes the row and clears the limiter, the same as passing none below.
    ASSERT_TRUE(store_global_limit(*store, *limiter, 0).has_value());
    EXPECT_EQ(raw->integer("SELECT count(*) FROM settings WHERE key = 'global_limit'"), 0);
    EXPECT_EQ(current_global_limit(*limiter), std::nullopt);

    ASSERT_TRUE(store_global_limit(*store, *limiter, 1'000).has_value());
    ASSERT_TRUE(store_global_limit(*store, *limiter, std::nullopt).has_value());
    EXPECT_EQ(raw->integer("SELECT count(*) FROM settings WHERE key = 'global_limit'"), 0);
    EXPECT_EQ(current_global_limit(*limiter), std::nullopt);

    // Once the table is gone the store fails with an Sql error while the limiter keeps 2000, so
    // the limiter changes only after the row is written.
    ASSERT_TRUE(store_global_limit(*store, *limiter, 2'000).has_value());
    break_settings();
    const auto failed = store_global_limit(*store, *limiter, 9'000);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, store::StoreErrorKind::Sql);
    EXPECT_EQ(current_global_limit(*limiter), 2'000u);
}

TEST_F(SettingsTest, AppSettingsLiveUnderTheirPrefix) {
    // get_app_setting gives an expected holding an optional; value() is the stored text, or none
    // for a missing row.
    EXPECT_EQ(get_app_setting(*store, "notify_done").value(), std::nullopt);
    ASSERT_TRUE(set_app_setting(*store, "notify_done", "1").has_value());
    EXPECT_EQ(row("app.notify_done"), "1");
    EXPECT_EQ(row("notify_done"), std::nullopt);
    EXPECT_EQ(get_app_setting(*store, "notify_done").value(), "1");

    // A bare manager key is not reachable through the app accessors.
    ASSERT_TRUE(store->set_setting("adaptive", "1").has_value());
    EXPECT_EQ(get_app_setting(*store, "adaptive").value(), std::nullopt);

    ASSERT_TRUE(set_app_setting(*store, "notify_done", std::nullopt).has_value());
    EXPECT_EQ(get_app_setting(*store, "notify_done").value(), std::nullopt);

    break_settings();
    EXPECT_FALSE(get_app_setting(*store, "notify_done").has_value());
    EXPECT_FALSE(set_app_setting(*store, "notify_done", "0").has_value());
}

}  // namespace
}  // namespace quillo::core
