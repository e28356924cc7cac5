/*
 * Checks that the manager's settings helpers reach its store, rate limiter, schedule clock and
 * active-download count. Values seeded before open are read back and writes reach the limiter. The
 * schedule opens and closes with the fake local time. A store that refuses writes gives a Store
 * error while the limiter keeps its last rate.
 */
#include <gtest/gtest.h>

#include "core/schedule.h"
#include "core/settings.h"
#include "core/tests/manager_fixture.h"

namespace quillo::core {
namespace {

class ManagerSettingsTest : public testing::ManagerFixture {};

TEST_F(ManagerSettingsTest, ReachTheManagersStoreLimiterClockAndCounter) {
    {
        auto seed = open_seed_store();
        ASSERT_TRUE(seed->set_setting("global_limit", "2000").has_value());
        // The seeded schedule is read as open at 12:00 and closed at 08:00 on weekday 3, as
        // checked below.
        ASSERT_TRUE(seed->set_setting("schedule", "1;09:00;17:00;127").has_value());
    }
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << manager_error_text(opened.error());
    DownloadManager& manager = **opened;

    EXPECT_EQ(current_global_limit(manager), 2000u);
    ASSERT_TRUE(store_global_limit(manager, 500).has_value());
    EXPECT_EQ(manager.limiter->get_global_rate(), 500u);
    // No max_active_files row was seeded, so this is the same fallback of 3 that OpenSettings
    // expects.
    EXPECT_EQ(current_max_active(manager), 3u);

    base::LocalTime local;
    local.weekday = 3;
    local.minute_of_day = 12 * 60;
    clock_.set_local(local);
    EXPECT_TRUE(schedule_open(manager));
    local.minute_of_day = 8 * 60;
    clock_.set_local(local);
    EXPECT_FALSE(schedule_open(manager));

    ASSERT_TRUE(store_max_connections(manager, 40).has_value());
    // A request for 40 connections reads back as 16, so the value is held to 16 somewhere between
    // store and read.
    EXPECT_EQ(read_max_connections(manager), 16u);
    ASSERT_TRUE(store_adaptive(manager, true).has_value());
    EXPECT_TRUE(adaptive_enabled(manager));
    ASSERT_TRUE(set_app_setting(manager, "when_done", "sleep").has_value());
    EXPECT_EQ(get_app_setting(manager, "when_done").value(), "sleep");

    // A refused write is the store's error, and the limiter keeps its rate.
    exec_sql(
        "CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'no'); END");
    // The trigger aborts every insert into settings, so this write fails and the limiter must stay
    // at 500.
    const auto refused = store_global_limit(manager, 9000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<ManagerError::Store>());
    EXPECT_EQ(current_global_limit(manager), 500u);
    EXPECT_TRUE(set_app_setting(manager, "x", "1").error().is<ManagerError::Store>());
}

}  // namespace
}  // namespace quillo::core
