/*
 * Checks that start at login follows the "autostart" setting: on unless the row is exactly "0", on
 * when the store cannot be read, and a failing platform switch only logged. A recording autostart
 * keeps every value it was set to.
 */
#include "desktop/app/start_at_login.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/settings.h"
#include "core/tests/manager_fixture.h"

namespace quillo::desktop {
namespace {

class StartAtLogin : public core::testing::ManagerFixture {
  protected:
    void SetUp() override { open_ok(); }

    platform::RecordingAutostart autostart_;
    std::ostringstream log_;
};

TEST_F(StartAtLogin, FollowsTheSettingOnUnlessItIsExactlyZero) {
    struct Case {
        std::optional<std::string> stored;
        bool on;
    };
    // "0" appears twice so that a repeated off value is pushed to the switch again, giving one
    // recorded call per sync.
    const Case cases[] = {
        {std::nullopt, true}, {"1", true},  {"0", false}, {"false", true},
        {"", true},           {"00", true}, {" 0", true}, {"0", false},
    };
    std::vector<bool> expected_calls;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(none)"));
        ASSERT_TRUE(core::set_app_setting(*manager_, "autostart", c.stored));
        EXPECT_EQ(autostart_enabled(*manager_), c.on);
        sync_autostart(autostart_, *manager_, log_);
        EXPECT_EQ(autostart_.is_enabled(), c.on);
        expected_calls.push_back(c.on);
    }
    // One recorded call per case shows each sync sets the switch even when its value did not
    // change, and the empty log shows no call failed.
    EXPECT_EQ(autostart_.calls(), expected_calls);
    EXPECT_EQ(log_.str(), "");
}

TEST_F(StartAtLogin, AStoreThatCannotBeReadCountsAsOn) {
    ASSERT_TRUE(core::set_app_setting(*manager_, "autostart", "0"));
    exec_sql("DROP TABLE settings");
    EXPECT_TRUE(autostart_enabled(*manager_));
    sync_autostart(autostart_, *manager_, log_);
    EXPECT_EQ(autostart_.calls(), std::vector<bool>{true});
}

TEST_F(StartAtLogin, AFailingSwitchIsOnlyWrittenToTheLog) {
    ASSERT_TRUE(core::set_app_setting(*manager_, "autostart", "0"));
    // The switch is told to fail with this reason. The log line is the fixed prefix, the reason
    // and a newline, while the attempted off value is still recorded.
    autostart_.fail("removing /cfg/autostart/app.quillo.desktop.desktop: Permission denied");
    sync_autostart(autostart_, *manager_, log_);
    EXPECT_EQ(log_.str(),
              "start at login: removing /cfg/autostart/app.quillo.desktop.desktop: Permission "
              "denied\n");
    EXPECT_EQ(autostart_.calls(), std::vector<bool>{false});
}

}  // namespace
}  // namespace quillo::desktop
