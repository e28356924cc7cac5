#pragma once
// Sums of byte counts reported by outside programs, which may be anything.

#include <cstdint>
#include <limits>

namespace quillo::base {

// a + b, or the largest value where the sum would wrap around.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace quillo::base
