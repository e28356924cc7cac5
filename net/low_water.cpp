/*
 * Chooses the socket's next low-water mark: the wanted bytes clamped to at least 1 and to
 * min(left, max_low_water), with small rises ignored.
 */
#include "net/low_water.h"

#include <algorithm>

namespace quillo::net {

int next_low_water(int current, std::uint64_t wanted, std::uint64_t left) {
    const auto mark = static_cast<int>(std::clamp<std::uint64_t>(
        wanted, 1, std::max<std::uint64_t>(std::min(left, max_low_water), 1)));
    if (current > 1 && mark > current && mark <= current + current / 4) {
        return current;
    }
    return mark;
}

}  // namespace quillo::net
