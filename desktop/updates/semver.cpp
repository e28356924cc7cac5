/*
 * Parses and orders semantic version strings of the form major.minor.patch with an optional
 * pre-release and build part. Parsing checks and drops the build part first, then splits off the
 * pre-release at the first '-', then requires exactly three numeric core fields without leading
 * zeros. The build part is not kept, so versions that differ only in it compare equal. Ordering
 * goes by the three numbers, then by pre-release identifiers one at a time.
 */
#include "desktop/updates/semver.h"

#include <algorithm>
#include <charconv>

namespace quillo::desktop::updates {
namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// Leading zeros are refused ("01" but not "0"); from_chars fails on a value past the range of
// uint64, so an overlong number gives none as well.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// Empty input yields one empty part and "1..2" yields "1", "", "2"; callers refuse those empty
// parts through is_digits or is_identifier.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        s.remove_prefix(at + 1);
    }
}

// Numeric identifiers rank below alphanumeric ones; two alphanumeric ones compare byte by byte, so
// "alpha" is below "beta".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_num = is_digits(a);
    const bool b_num = is_digits(b);
    if (a_num && b_num) {
        // Equal-length digit strings without leading zeros compare as numbers.
        if (a.size() != b.size()) {
            // Holds only because parse_semver refuses leading zeros: "2" ranks below "10" since
            // its length 1 is less than 2.
            return a.size() <=> b.size();
        }
        return a.compare(b) <=> 0;
    }
    if (a_num != b_num) {
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) {
        return c;
    }
    if (auto c = a.minor <=> b.minor; c != 0) {
        return c;
    }
    if (auto c = a.patch <=> b.patch; c != 0) {
        return c;
    }
    // A release ranks above its pre-releases.
    if (a.prerelease.empty() != b.prerelease.empty()) {
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) {
            return c;
        }
    }
    // With an equal shared prefix the longer list ranks higher, so "1.0.0-alpha" is below
    // "1.0.0-alpha.1".
    return a.prerelease.size() <=> b.prerelease.size();
}

std::optional<SemVer> parse_semver(std::string_view text) {
    // The build part is cut first, since a pre-release cannot hold '+': "1.0.0-rc.1+build.5"
    // checks "build" and "5", then goes on with "1.0.0-rc.1".
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (std::string_view id : split(text.substr(plus + 1), '.')) {
            if (!is_identifier(id)) {
                return std::nullopt;
            }
        }
        text = text.substr(0, plus);
    }
    std::string_view pre;
    bool has_pre = false;
    // Only the first dash splits, so "1.0.0-x-y" has the single identifier "x-y"; "1.0.0-" leaves
    // an empty pre-release that fails below.
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        has_pre = true;
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) {
        return std::nullopt;
    }
    SemVer version;
    auto major = parse_number(core[0]);
    auto minor = parse_number(core[1]);
    auto patch = parse_number(core[2]);
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (has_pre) {
        for (std::string_view id : split(pre, '.')) {
            // A numeric identifier with a leading zero such as "01" is refused, while "0" and "0a"
            // pass.
            if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) {
                return std::nullopt;
            }
            version.prerelease.emplace_back(id);
        }
    }
    return version;
}

}  // namespace quillo::desktop::updates
