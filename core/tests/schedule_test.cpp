#include "core/schedule.h"

#include <gtest/gtest.h>

#include <string>

#include "store/tests/store_fixture.h"
#include "test/support/scoped_time_zone.h"

namespace quillo::core {
namespace {

enum Day { Mon, Tue, Wed, Thu, Fri, Sat, Sun };

base::LocalTime local_at(Day day, std::string_view hhmm) {
    base::LocalTime local;
    local.weekday = (day + 1) % 7;  // the clock counts from Sunday
    local.minute_of_day = *parse_hhmm(hhmm);
    local.second = 59;  // seconds never move a window edge
    return local;
}

class ScheduleOpenTest : public store::testing::StoreFixture {};

TEST_F(ScheduleOpenTest, StoredTextWeekdayAndMinuteDecideTheWindow) {
    struct Case {
        std::optional<std::string> stored;
        Day day;
        const char* time;
        bool open;
    };
    const Case cases[] = {
        // Monday to Friday across midnight: the early hours belong to the day before.
        {"1;22:00;06:00;31", Mon, "23:00", true},
        {"1;22:00;06:00;31", Sat, "05:00", true},
        {"1;22:00;06:00;31", Sat, "23:00", false},
        {"1;22:00;06:00;31", Mon, "05:00", false},
        {"1;22:00;06:00;31", Fri, "21:59", false},
        {"1;22:00;06:00;31", Fri, "22:00", true},
        {"1;22:00;06:00;31", Tue, "05:59", true},
        {"1;22:00;06:00;31", Tue, "06:00", false},
        {"1;22:00;06:00;31", Wed, "12:00", false},
        // Sunday only: Monday's early hours are Sunday's night, Sunday's are Saturday's.
        {"1;22:00;06:00;64", Mon, "05:00", true},
        {"1;22:00;06:00;64", Sun, "05:00", false},
        {"1;22:00;06:00;64", Sun, "23:59", true},
        // Equal times: the whole of every marked day.
        {"1;08:00;08:00;96", Sat, "00:00", true},
        {"1;08:00;08:00;96", Sun, "23:59", true},
        {"1;08:00;08:00;96", Mon, "08:00", false},
        {"1;08:00;08:00;96", Mon, "00:00", false},
        // The stop minute is outside the window.
        {"1;09:00;17:00;127", Wed, "08:59", false},
        {"1;09:00;17:00;127", Wed, "09:00", true},
        {"1;09:00;17:00;127", Wed, "16:59", true},
        {"1;09:00;17:00;127", Wed, "17:00", false},
        {"1;09:00;17:00;0", Wed, "12:00", false},
        // Off, whatever the times and days.
        {"0;09:00;17:00;0", Wed, "03:00", true},
        {"true;09:00;17:00;127", Wed, "03:00", true},
        {" 1;09:00;17:00;127", Wed, "03:00", true},
        // Trimmed times, a "+" before the days, extra fields ignored, bit 7 dropped (200 = 72:
        // Thursday and Sunday).
        {"1; 22:00 ;\t06:00;127", Mon, "12:00", false},
        {"1;22:00;06:00;+31;whatever", Mon, "12:00", false},
        {"1;22:00;06:00;200", Thu, "23:00", true},
        {"1;22:00;06:00;200", Mon, "23:00", false},
        // Invalid texts fall back to the default, which is off: open even where the text,
        // read leniently, would close the window.
        {"1;25:00;06:00;127", Mon, "12:00", true},
        {"1;22:00;06:00", Mon, "12:00", true},
        {"1;22:00;06:00;", Mon, "12:00", true},
        {"1;22:00;06:00;300", Mon, "12:00", true},
        {"1;22:00;06:00; 127", Mon, "12:00", true},
        {"1;22:00;06:00;+", Mon, "12:00", true},
        {"1;22:00;06:00;-1", Mon, "12:00", true},
        {"", Mon, "12:00", true},
        {std::nullopt, Mon, "12:00", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(no row)") + " on day " + std::to_string(c.day) + " at " +
                     c.time);
        ASSERT_TRUE(store->set_setting("schedule", c.stored).has_value());
        clock.set_local(local_at(c.day, c.time));
        EXPECT_EQ(schedule_open(*store, clock), c.open);
    }
}

TEST_F(ScheduleOpenTest, UnreadableSettingsGiveTheDefault) {
    ASSERT_TRUE(store->set_setting("schedule", "1;09:00;17:00;0").has_value());
    raw->exec("DROP TABLE settings");
    EXPECT_EQ(load_schedule(*store), Schedule{});
    EXPECT_TRUE(schedule_open(*store, clock));
}

TEST(ScheduleText, ParseAndFormat) {
    struct Case {
        const char* text;
        std::optional<Schedule> parsed;
    };
    const Case cases[] = {
        {"0;01:00;07:00;127", Schedule{}},
        {"1;22:00;06:00;31", Schedule{.start = 1320, .stop = 360, .days = 31, .enabled = true}},
        {"1;9:05;23:59;+0;x;y", Schedule{.start = 545, .stop = 1439, .days = 0, .enabled = true}},
        {"1;00:00;00:00;255", Schedule{.start = 0, .stop = 0, .days = 127, .enabled = true}},
        {"yes; 08:00\t;08:00 ;96", Schedule{.start = 480, .stop = 480, .days = 96}},
        {"0;\u00a008:00;08:00\u2003;96", Schedule{.start = 480, .stop = 480, .days = 96}},
        {"1;24:00;06:00;1", std::nullopt},
        {"1;12:60;06:00;1", std::nullopt},
        {"1;123:00;06:00;1", std::nullopt},
        {"1;12:00:00;06:00;1", std::nullopt},
        {"1;12.00;06:00;1", std::nullopt},
        {"1;:30;06:00;1", std::nullopt},
        {"1;12:3x;06:00;1", std::nullopt},
        {"1;-1:00;06:00;1", std::nullopt},
        {"1;12:00;06:00;256", std::nullopt},
        {"1;12:00;06:00;0x10", std::nullopt},
        {"1;12:00;06:00;99999999999999999999999", std::nullopt},
        {"1;12:00;06:00;-", std::nullopt},
        {"1;12:00;06:00;1 ", std::nullopt},
        {";;;", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_schedule(c.text), c.parsed);
    }

    EXPECT_EQ(format_schedule(Schedule{}), "0;01:00;07:00;127");
    const Schedule night{.start = 1320, .stop = 5, .days = 31, .enabled = true};
    EXPECT_EQ(format_schedule(night), "1;22:00;00:05;31");
    EXPECT_EQ(parse_schedule(format_schedule(night)), night);
}

TEST(ScheduleText, HoursAndMinutes) {
    EXPECT_EQ(format_hhmm(0), "00:00");
    EXPECT_EQ(format_hhmm(545), "09:05");
    EXPECT_EQ(format_hhmm(1439), "23:59");
    EXPECT_EQ(parse_hhmm(" 23:59\n"), 1439);
    EXPECT_EQ(parse_hhmm("\u00a008:30\u3000"), 510);
    // A stray byte after a wide space is no text, so nothing is trimmed off it.
    EXPECT_EQ(parse_hhmm("08:30\xc2\x85\x85"), std::nullopt);
    EXPECT_EQ(parse_hhmm("07:00"), 420);
    EXPECT_EQ(parse_hhmm("24:00"), std::nullopt);
    EXPECT_EQ(parse_hhmm("7"), std::nullopt);
    EXPECT_EQ(parse_hhmm(""), std::nullopt);
}

// Minutes of the local calendar day `day` of March or October 2026 during which the window
// is open, walking real time minute by minute through the system's local-time conversion.
int open_minutes_on(const Schedule& schedule, int month, int day) {
    // 2026-03-01 and 2026-10-01, 00:00 UTC.
    const std::int64_t month_start = month == 3 ? 1'772'323'200 : 1'790'812'800;
    const std::int64_t from = month_start + (day - 2) * 86'400;
    int open = 0;
    for (std::int64_t t = from; t < from + 3 * 86'400; t += 60) {
        const base::LocalTime local = base::local_time_at(t);
        if (local.month == month && local.day == day && schedule_window_open(schedule, local)) {
            ++open;
        }
    }
    return open;
}

TEST(ScheduleDaylightSaving, WindowFollowsTheLocalWallClock) {
    // Central European rules, written out so that no zone database is needed: the clocks
    // jump from 02:00 to 03:00 on 2026-03-29 and fall back from 03:00 to 02:00 on 2026-10-25.
    const test::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const Schedule night{.start = 60, .stop = 420, .days = 127, .enabled = true};
    const Schedule skipped_hour{.start = 120, .stop = 180, .days = 127, .enabled = true};

    EXPECT_EQ(open_minutes_on(night, 3, 28), 360);
    EXPECT_EQ(open_minutes_on(night, 3, 29), 300);
    EXPECT_EQ(open_minutes_on(night, 10, 25), 420);
    EXPECT_EQ(open_minutes_on(skipped_hour, 3, 29), 0);
    EXPECT_EQ(open_minutes_on(skipped_hour, 10, 25), 120);

    // Both changes fall on a Sunday; a Sunday-only window sees the whole local day.
    const Schedule sundays{.start = 0, .stop = 0, .days = 64, .enabled = true};
    EXPECT_EQ(open_minutes_on(sundays, 3, 29), 23 * 60);
    EXPECT_EQ(open_minutes_on(sundays, 10, 25), 25 * 60);
    EXPECT_EQ(open_minutes_on(sundays, 3, 28), 0);
}

}  // namespace
}  // namespace quillo::core
