#include "net/low_water.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace quillo::net {
namespace {

constexpr std::uint64_t KiB = 1024;

TEST(NextLowWater, Table) {
    struct Case {
        const char* name;
        int current;
        std::uint64_t wanted;
        std::uint64_t left;
        int expected;
    };
    const Case cases[] = {
        {"first mark", 1, 100 * KiB, 10'000 * KiB, 100 * KiB},
        {"no rate yet", 1, 0, 10'000 * KiB, 1},
        {"rise within a quarter kept", 100 * KiB, 120 * KiB, 10'000 * KiB, 100 * KiB},
        {"rise beyond a quarter taken", 100 * KiB, 130 * KiB, 10'000 * KiB, 130 * KiB},
        {"small fall taken", 100 * KiB, 90 * KiB, 10'000 * KiB, 90 * KiB},
        {"never above the ceiling", 1, 10'000 * KiB, 100'000 * KiB, 2048 * KiB},
        // The end of the body: what is left, although it is within a quarter of the mark.
        {"end of body below the mark", 2048 * KiB, 3000 * KiB, 1800 * KiB, 1800 * KiB},
        {"end of body far below the mark", 2048 * KiB, 3000 * KiB, 22 * KiB, 22 * KiB},
        {"kept mark within what is left", 100 * KiB, 110 * KiB, 105 * KiB, 100 * KiB},
        {"nothing left", 100 * KiB, 100 * KiB, 0, 1},
        {"back to one", 100 * KiB, 0, 10'000 * KiB, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(next_low_water(c.current, c.wanted, c.left), c.expected) << c.name;
    }
}

// However the rate and the mark in force stand, a poll never waits for more bytes than the body
// still has to bring.
TEST(NextLowWater, NeverAboveWhatIsLeft) {
    const int currents[] = {1, 2, 1000, 64 * KiB, 1800 * KiB, 2048 * KiB};
    const std::uint64_t amounts[] = {0,          1,          999,        1000,
                                     1249,       1250,       64 * KiB,   80 * KiB,
                                     1800 * KiB, 2048 * KiB, 2560 * KiB, 100'000 * KiB};
    for (int current : currents) {
        for (std::uint64_t wanted : amounts) {
            for (std::uint64_t left : amounts) {
                const int mark = next_low_water(current, wanted, left);
                EXPECT_GE(mark, 1);
                EXPECT_LE(static_cast<std::uint64_t>(mark), std::max<std::uint64_t>(left, 1))
                    << current << " " << wanted << " " << left;
                EXPECT_LE(static_cast<std::uint64_t>(mark), max_low_water);
            }
        }
    }
}

}  // namespace
}  // namespace quillo::net
