#pragma once
// Frames as the browser writes and reads them, for the host's tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::native_host::testing {

inline std::string frame(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                       static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
    out.append(body);
    return out;
}

// The bodies of the frames in `bytes`; a cut-off frame at the end fails the test.
inline std::vector<std::string> frames_of(std::string_view bytes) {
    std::vector<std::string> bodies;
    while (!bytes.empty()) {
        if (bytes.size() < 4) {
            ADD_FAILURE() << "cut-off length";
            break;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::size_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (std::size_t{p[3]} << 24);
        if (bytes.size() - 4 < n) {
            ADD_FAILURE() << "cut-off body";
            break;
        }
        bodies.emplace_back(bytes.substr(4, n));
        bytes.remove_prefix(4 + n);
    }
    return bodies;
}

}  // namespace quillo::native_host::testing
