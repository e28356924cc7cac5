#include <gtest/gtest.h>
#include <sys/mount.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/os_error.h"
#include "base/uuid.h"
#include "test/support/child_run.h"
#include "test/support/scoped_time_zone.h"

namespace quillo::base {
namespace {

TEST(Uuid, RandomIsVersion4LowerCaseHyphenated) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string text = Uuid::random_v4().to_string();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        for (char c : text) {
            EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
        }
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParseTable) {
    struct Case {
        const char* text;
        const char* parsed;  // nullptr: refused
    };
    const Case cases[] = {
        {"123e4567-e89b-42d3-a456-426614174000", "123e4567-e89b-42d3-a456-426614174000"},
        {"123E4567-E89B-42D3-A456-426614174000", "123e4567-e89b-42d3-a456-426614174000"},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        {"", nullptr},
        {"123e4567e89b42d3a456426614174000", nullptr},
        {"{123e4567-e89b-42d3-a456-426614174000}", nullptr},
        {"123e4567-e89b-42d3-a456-42661417400g", nullptr},
        {"123e4567-e89b-42d3-a456_426614174000", nullptr},
        {" 123e4567-e89b-42d3-a456-42661417400", nullptr},
        {"123e4567-e89b-42d3-a456-4266141740000", nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = Uuid::parse(c.text);
        if (c.parsed == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(parsed->to_string(), c.parsed);
        }
    }
}

TEST(Uuid, RoundTripsAndOrders) {
    const Uuid a = Uuid::random_v4();
    EXPECT_EQ(Uuid::parse(a.to_string()), a);
    EXPECT_LT(*Uuid::parse("00000000-0000-4000-8000-000000000001"),
              *Uuid::parse("00000000-0000-4000-8000-000000000002"));
}

TEST(OsError, TextCarriesMessageAndCode) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(to_string(OsError{EACCES}), "Permission denied (os error 13)");
}

TEST(FakeClock, AdvancesWallAndSteadyTogether) {
    FakeClock clock(1000);
    const auto steady = clock.steady_now();
    clock.advance(std::chrono::milliseconds(2500));
    EXPECT_EQ(clock.now_unix_ms(), 3500);
    EXPECT_EQ(clock.steady_now() - steady, std::chrono::milliseconds(2500));
}

TEST(SystemClock, ReadsAfterTheEpoch) {
    EXPECT_GT(system_clock().now_unix_ms(), 1'600'000'000'000);
    const LocalTime local = system_clock().local_now();
    EXPECT_GE(local.weekday, 0);
    EXPECT_LE(local.weekday, 6);
    EXPECT_LT(local.minute_of_day, 24 * 60);
}

// 2026-01-15 12:00 UTC, a Thursday.
constexpr std::int64_t noon_utc = 1'768'478'400;

struct LocalDay {
    int day;
    int weekday;
    int minute_of_day;
    friend bool operator==(const LocalDay&, const LocalDay&) = default;
    friend std::ostream& operator<<(std::ostream& out, const LocalDay& d) {
        return out << "day " << d.day << ", weekday " << d.weekday << ", minute "
                   << d.minute_of_day;
    }
};

LocalDay local_day_at(std::int64_t unix_seconds) {
    const LocalTime local = local_time_at(unix_seconds);
    return {local.day, local.weekday, local.minute_of_day};
}

// A process that runs for days sees the user move to another zone: every conversion after the
// change is in the new zone, across the date line too.
TEST(LocalTime, FollowsAChangeOfTheZoneInTheEnvironment) {
    test::ScopedTimeZone tz("UTC0");
    struct Case {
        const char* zone;
        LocalDay local;
    };
    const Case cases[] = {
        {"UTC0", {15, 4, 12 * 60}},
        {"JST-9", {15, 4, 21 * 60}},    // the evening of the same Thursday
        {"HST10", {15, 4, 2 * 60}},     // its early morning
        {"<+14>-14", {16, 5, 2 * 60}},  // past the date line: Friday
        {"<-11>11", {15, 4, 1 * 60}},   // and back
        {"UTC0", {15, 4, 12 * 60}},
    };
    for (const Case& c : cases) {
        tz.set(c.zone);
        EXPECT_EQ(local_day_at(noon_utc), c.local) << c.zone;
    }
}

// Without TZ the zone is the file /etc/localtime, which the desktop replaces when the user
// picks another zone. A child swaps it in a mount namespace of its own, so neither the
// machine's zone nor root is needed; where the system allows no such namespace, the test is
// skipped.
TEST(LocalTime, FollowsAChangeOfTheSystemsZoneFile) {
    const std::array<std::string, 2> zones = {"/usr/share/zoneinfo/Asia/Tokyo",
                                              "/usr/share/zoneinfo/Pacific/Honolulu"};
    for (const auto& zone : zones) {
        if (!std::filesystem::is_regular_file(zone)) {
            GTEST_SKIP() << "no zone database (" << zone << ")";
        }
    }
    if (!std::filesystem::exists("/etc/localtime")) {
        GTEST_SKIP() << "no /etc/localtime to stand in for";
    }
    const test::ChildRun run = test::run_in_child([&] {
        ::unsetenv("TZ");
        // The zone has been read already, as in a program that has run for a while.
        std::string minutes = std::to_string(local_time_at(noon_utc).minute_of_day);
        if (!test::enter_private_mounts()) {
            test::skip_child("no mount namespace: " + os_error_text(errno));
        }
        for (const auto& zone : zones) {
            if (::mount(zone.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) {
                test::skip_child("cannot mount over /etc/localtime");
            }
            minutes += " " + std::to_string(local_time_at(noon_utc).minute_of_day);
        }
        return minutes;
    });
    if (run.skipped) {
        GTEST_SKIP() << run.text;
    }
    // Whatever the machine's zone, then Tokyo's, then Honolulu's.
    EXPECT_TRUE(run.text.ends_with(" 1260 120")) << run.text;
}

}  // namespace
}  // namespace quillo::base
