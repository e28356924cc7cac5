/*
 * Checks how read_app_flag turns stored text into a switch value for both default senses,
 * including when the settings table cannot be read.
 */
#include "desktop/app/app_settings.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/tests/manager_fixture.h"

namespace quillo::desktop {
namespace {

class AppFlags : public core::testing::ManagerFixture {
  protected:
    void SetUp() override { open_ok(); }
};

TEST_F(AppFlags, EachSenseTakesOnlyItsOwnExactTextAsTheOtherValue) {
    struct Case {
        std::optional<std::string> stored;
        bool default_on;
        bool default_off;
    };
    // Only "1" turns a default-off switch on and only "0" turns a default-on switch off. Near
    // misses such as "00", "1 ", " 0", "true" or empty text give the default.
    const Case cases[] = {
        {std::nullopt, true, false}, {"1", true, true},    {"0", false, false},
        {"false", true, false},      {"true", true, false}, {"00", true, false},
        {"", true, false},           {"1 ", true, false},   {" 0", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(none)"));
        ASSERT_TRUE(core::set_app_setting(*manager_, "some_flag", c.stored));
        EXPECT_EQ(read_app_flag(*manager_, {"some_flag", FlagDefault::On}), c.default_on);
        EXPECT_EQ(read_app_flag(*manager_, {"some_flag", FlagDefault::Off}), c.default_off);
    }
}

TEST_F(AppFlags, AFailedReadGivesTheDefault) {
    ASSERT_TRUE(core::set_app_setting(*manager_, "on_flag", "0"));
    ASSERT_TRUE(core::set_app_setting(*manager_, "off_flag", "1"));
    // The stored values are the opposite of each default, so getting the defaults back shows the
    // failed read was ignored rather than the rows being read.
    exec_sql("DROP TABLE settings");
    EXPECT_TRUE(read_app_flag(*manager_, {"on_flag", FlagDefault::On}));
    EXPECT_FALSE(read_app_flag(*manager_, {"off_flag", FlagDefault::Off}));
}

}  // namespace
}  // namespace quillo::desktop
