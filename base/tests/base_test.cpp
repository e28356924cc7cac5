#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "base/clock.h"
#include "base/os_error.h"
#include "base/uuid.h"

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

}  // namespace
}  // namespace quillo::base
