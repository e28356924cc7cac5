#pragma once
// Byte units of the engine's tests.

#include <cstdint>

namespace quillo::engine {

inline constexpr std::uint64_t MiB = 1'048'576;
inline constexpr std::uint64_t GiB = 1024 * MiB;

}  // namespace quillo::engine
