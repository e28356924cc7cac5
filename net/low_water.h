#pragma once
// Internal to net: the socket's low-water mark (SO_RCVLOWAT) while the client gathers a body,
// chosen apart from the socket so that the choice can be checked by itself.

#include <cstdint>

namespace quillo::net {

// The kernel grows the socket's receive buffer to twice the low-water mark; this keeps that
// within its default limits.
inline constexpr std::uint64_t max_low_water = 2 * 1024 * 1024;

// The mark for the next poll, given the mark in force, the bytes wanted (about one gather
// period at the measured rate) and the bytes the body still has to bring: at least 1, never
// above what is left nor max_low_water. A rise within a quarter of the mark in force keeps that
// mark: the rate wavers, and a system call per poll would eat what the gather saves. A fall is
// always taken, for a mark above the bytes that will come holds the poll for its whole patience.
[[nodiscard]] int next_low_water(int current, std::uint64_t wanted, std::uint64_t left);

}  // namespace quillo::net
