#pragma once
// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release after "-" and build metadata
// after "+") and their precedence: numbers compare numerically, a pre-release comes before its
// release, pre-release identifiers compare one by one (numeric ones as numbers and before
// alphanumeric ones), and build metadata does not count.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::desktop::updates {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;

    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// None for anything that is not a valid semantic version (leading zeros, empty identifiers,
// characters outside [0-9A-Za-z-], numbers beyond 64 bits).
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace quillo::desktop::updates
