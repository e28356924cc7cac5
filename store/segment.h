#pragma once
// One byte range of a download's plan. A download's segments are contiguous from 0 and cover
// the whole file; durable_offset is how far the range is known to be on disk.

#include <cstdint>

namespace quillo::store {

struct Segment {
    std::uint64_t start = 0;
    std::uint64_t end_exclusive = 0;
    std::uint64_t durable_offset = 0;
    friend bool operator==(const Segment&, const Segment&) = default;
};

}  // namespace quillo::store
