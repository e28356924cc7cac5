#include <gtest/gtest.h>
#include <sys/mount.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/os_error.h"
#include "base/time_zone.h"
#include "base/uuid.h"
#include "test/support/child_run.h"
#include "test/support/sandbox.h"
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

// The zone's name as another program needs it, from each place the C library takes the zone.
// A small database in a sandbox stands in for the system's: what counts is where names are
// read from, not what the zones hold.
TEST(TimeZoneName, ComesFromTzTheLinkOrTheRecord) {
    const test::Sandbox sandbox;
    const std::filesystem::path root = sandbox.path();
    for (const char* zone : {"Europe/Berlin", "America/Los_Angeles", "Asia/Tokyo"}) {
        sandbox.write_file(std::string("share/zoneinfo/") + zone, "TZif");
    }
    std::filesystem::create_directories(root / "share/zoneinfo/posix");
    std::filesystem::create_symlink("../Asia", root / "share/zoneinfo/posix/Asia");
    std::filesystem::create_directories(root / "share/zoneinfo/US");
    std::filesystem::create_symlink("../America/Los_Angeles", root / "share/zoneinfo/US/Pacific");
    std::filesystem::create_directories(root / "alternatives");
    std::filesystem::create_symlink(root / "share/zoneinfo/Asia/Tokyo", root / "alternatives/zone");
    sandbox.write_file("elsewhere/zone", "TZif");
    std::filesystem::create_directories(root / "etc");

    constexpr const char* copy = "a copy";
    struct Case {
        const char* label;
        std::optional<std::string> tz;
        // A link's target ("/" for one in the sandbox), a copy of a zone file, or nothing.
        const char* localtime;
        const char* record;  // /etc/timezone, or none
        std::optional<std::string> name;
    };
    const std::string abs = root.string();
    const Case cases[] = {
        {"TZ names a zone", "Europe/Berlin", "/share/zoneinfo/Asia/Tokyo", nullptr,
         "Europe/Berlin"},
        {"TZ with a colon", ":Europe/Berlin", nullptr, nullptr, "Europe/Berlin"},
        {"TZ in the posix copy", "posix/Asia/Tokyo", nullptr, nullptr, "Asia/Tokyo"},
        {"TZ empty is UTC", "", "/share/zoneinfo/Asia/Tokyo", nullptr, "UTC"},
        {"TZ a colon alone is UTC", ":", nullptr, nullptr, "UTC"},
        {"TZ a rule", "JST-9", "/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo", std::nullopt},
        {"TZ a rule with a quoted name", "<+14>-14", nullptr, nullptr, std::nullopt},
        {"TZ a name of no zone", "Mars/Olympus", nullptr, nullptr, std::nullopt},
        {"TZ climbing out", "../zoneinfo/Europe/Berlin", nullptr, nullptr, std::nullopt},
        {"TZ a zone file's path", ":" + abs + "/share/zoneinfo/US/Pacific", nullptr, nullptr,
         "US/Pacific"},
        {"TZ the path of the link", ":" + abs + "/etc/localtime", "/share/zoneinfo/Asia/Tokyo",
         nullptr, "Asia/Tokyo"},
        {"TZ a path outside", abs + "/elsewhere/zone", nullptr, "Asia/Tokyo", std::nullopt},
        {"a relative link", std::nullopt, "../share/zoneinfo/Europe/Berlin", nullptr,
         "Europe/Berlin"},
        {"the first link in the database", std::nullopt, "/share/zoneinfo/US/Pacific", nullptr,
         "US/Pacific"},
        {"a link through another", std::nullopt, "/alternatives/zone", nullptr, "Asia/Tokyo"},
        {"the posix copy", std::nullopt, "/share/zoneinfo/posix/Asia/Tokyo", nullptr, "Asia/Tokyo"},
        {"a copy and its record", std::nullopt, copy, "Asia/Tokyo\n", "Asia/Tokyo"},
        {"a record with spaces", std::nullopt, copy, " Europe/Berlin \r\nmore\n", "Europe/Berlin"},
        {"a copy alone", std::nullopt, copy, nullptr, std::nullopt},
        {"a link outside and a record", std::nullopt, "/elsewhere/zone", "Asia/Tokyo",
         "Asia/Tokyo"},
        {"a link to nowhere", std::nullopt, "/share/zoneinfo/Gone/Away", nullptr, std::nullopt},
        {"a record climbing out", std::nullopt, copy, "../../etc/passwd\n", std::nullopt},
        {"a record of no name", std::nullopt, copy, "not a zone\n", std::nullopt},
        {"no file but the record", std::nullopt, nullptr, "Europe/Berlin", "Europe/Berlin"},
    };
    const TimeZoneSources base_sources{.tz = std::nullopt,
                                       .localtime = root / "etc/localtime",
                                       .timezone = root / "etc/timezone",
                                       .zoneinfo = root / "share/zoneinfo"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(base_sources.localtime);
        std::filesystem::remove(base_sources.timezone);
        if (c.localtime == copy) {
            sandbox.write_file("etc/localtime", "TZif");
        } else if (c.localtime != nullptr) {
            const std::string target = c.localtime;
            std::filesystem::create_symlink(target.starts_with('/') ? abs + target : target,
                                            base_sources.localtime);
        }
        if (c.record != nullptr) {
            sandbox.write_file("etc/timezone", c.record);
        }
        TimeZoneSources sources = base_sources;
        sources.tz = c.tz;
        EXPECT_EQ(time_zone_name(sources), c.name);
    }
}

// The environment of this process counts, as the C library reads it.
TEST(TimeZoneName, OfThisProcessFollowsTz) {
    if (!std::filesystem::is_regular_file("/usr/share/zoneinfo/Asia/Tokyo")) {
        GTEST_SKIP() << "no zone database";
    }
    test::ScopedTimeZone tz("Asia/Tokyo");
    EXPECT_EQ(system_time_zone_name(), "Asia/Tokyo");
    tz.set(":Pacific/Honolulu");
    EXPECT_EQ(system_time_zone_name(), "Pacific/Honolulu");
    tz.set("JST-9");
    EXPECT_EQ(system_time_zone_name(), std::nullopt);
}

// The desktop picks another zone by pointing /etc/localtime at it: the name follows, and names
// the zone the local time is converted in. A child does it on an /etc of its own.
TEST(TimeZoneName, FollowsTheSystemsLink) {
    const std::array<std::string, 2> zones = {"Asia/Tokyo", "Pacific/Honolulu"};
    for (const auto& zone : zones) {
        if (!std::filesystem::is_regular_file("/usr/share/zoneinfo/" + zone)) {
            GTEST_SKIP() << "no zone database (" << zone << ")";
        }
    }
    const test::ChildRun run = test::run_in_child([&] {
        ::unsetenv("TZ");
        ::unsetenv("TZDIR");
        (void)system_time_zone_name();
        (void)local_time_at(noon_utc);
        if (!test::enter_private_mounts()) {
            test::skip_child("no mount namespace: " + os_error_text(errno));
        }
        if (::mount("none", "/etc", "tmpfs", 0, nullptr) != 0) {
            test::skip_child("cannot mount a folder over /etc: " + os_error_text(errno));
        }
        std::string seen;
        for (const auto& zone : zones) {
            // Replaced as the desktop does it: a new link renamed over the old one.
            if (::symlink(("/usr/share/zoneinfo/" + zone).c_str(), "/etc/localtime.new") != 0 ||
                ::rename("/etc/localtime.new", "/etc/localtime") != 0) {
                return "cannot link /etc/localtime: " + os_error_text(errno);
            }
            seen += system_time_zone_name().value_or("none") + " " +
                    std::to_string(local_time_at(noon_utc).minute_of_day) + " ";
        }
        return seen;
    });
    if (run.skipped) {
        GTEST_SKIP() << run.text;
    }
    EXPECT_EQ(run.text, "Asia/Tokyo 1260 Pacific/Honolulu 120 ");
}

}  // namespace
}  // namespace quillo::base
