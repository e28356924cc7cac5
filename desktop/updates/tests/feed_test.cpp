/*
 * Table-driven tests of the feed's pure pieces. parse_semver and SemVer ordering are tested first.
 * Then read_manifest, which chooses between an update, no update and an error for a running
 * version and a platform key. Last is check_signed_version, which compares the version named in a
 * signature's comment with the offered text and the running version. Each case labels its own
 * failure with its text or name. Whole results, including error messages, are compared through
 * std::expected's ==.
 */
#include "desktop/updates/feed.h"

#include <gtest/gtest.h>

#include "desktop/updates/semver.h"

namespace quillo::desktop::updates {
namespace {

// The list covers each precedence rule. Fields compare as numbers, so 0.9.99 < 0.19.0 because 9 <
// 19. A pre-release ranks below its release, and alpha ranks below alpha.1 because a shorter list
// with a shared prefix ranks first. Numeric identifiers rank below alphanumeric ones (alpha.1 <
// alpha.beta) and compare as numbers (beta.2 < beta.11). The largest 64-bit major ranks highest.
TEST(SemVer, OrdersVersionsByPrecedence) {
    // Each version ranks below the next.
    const std::vector<std::string> ascending = {"0.9.99",         "0.19.0-alpha",
                                                "0.19.0-alpha.1", "0.19.0-alpha.beta",
                                                "0.19.0-beta",    "0.19.0-beta.2",
                                                "0.19.0-beta.11", "0.19.0-rc.1",
                                                "0.19.0",         "0.19.1",
                                                "0.20.0",         "1.0.0",
                                                "10.0.0",         "18446744073709551615.0.0"};
    // Only neighbours are compared, so the full order rests on the comparison being transitive.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto a = parse_semver(ascending[i]);
        auto b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    }
    // Build metadata does not affect ==, which goes through <=>.
    EXPECT_EQ(*parse_semver("0.19.0+build.5"), *parse_semver("0.19.0"));
    // Each text breaks one rule: a missing or extra field, a prefix or leading space, a leading
    // zero in a number or a numeric identifier, an empty pre-release, build or identifier, a
    // non-digit in a field, a value one past 2^64-1, or a non-ASCII character.
    for (std::string_view bad :
         {"", "0.19", "0.19.0.1", "v0.19.0", "01.19.0", "0.19.0-", "0.19.0-01", "0.19.0+",
          "0.19.0-a..b", "0.19.x", " 0.19.0", "18446744073709551616.0.0", "0.19.0-é"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

// current is 0.19.0 and the platform key is linux-x86_64 throughout, so "same" and "older" find no
// update, and only 0.20.0 can be offered.
TEST(Manifest, OffersOnlyANewerVersionWithAPackageForThisPlatform) {
    const SemVer current = *parse_semver("0.19.0");
    const std::string entry =
        R"({"url":"https://cdn.example.invalid/q.tar.gz","signature":"c2ln"})";
    struct Case {
        std::string name;
        std::string manifest;
        std::expected<std::optional<Update>, std::string> result;
    };
    // "not json" and "array" share one error because the top level must be an object. An entry
    // with no signature counts as no package at all. The https check applies only once an entry
    // has been found.
    const std::vector<Case> cases = {
        {"newer", R"({"version":"0.20.0","platforms":{"linux-x86_64":)" + entry + "}}",
         Update{"0.20.0", "https://cdn.example.invalid/q.tar.gz", "c2ln"}},
        {"same", R"({"version":"0.19.0","platforms":{"linux-x86_64":)" + entry + "}}",
         std::nullopt},
        // An older version needs no package entry at all.
        {"older", R"({"version":"0.18.0"})", std::nullopt},
        {"not json", "<html>", std::unexpected("the update manifest is not a JSON object")},
        {"array", "[1]", std::unexpected("the update manifest is not a JSON object")},
        {"no version", R"({"platforms":{}})",
         std::unexpected("the update manifest has no valid version")},
        {"bad version", R"({"version":"latest"})",
         std::unexpected("the update manifest has no valid version")},
        {"other platform only",
         R"({"version":"0.20.0","platforms":{"windows-x86_64":)" + entry + "}}",
         std::unexpected("the update manifest offers no package for linux-x86_64")},
        {"no signature",
         R"({"version":"0.20.0","platforms":{"linux-x86_64":{"url":"https://a.invalid/q"}}})",
         std::unexpected("the update manifest offers no package for linux-x86_64")},
        {"plain http package",
         R"({"version":"0.20.0","platforms":{"linux-x86_64":{"url":"http://a.invalid/q","signature":"x"}}})",
         std::unexpected("the update package's address is not an https address")},
    };
    for (const Case& c : cases) {
        // The arguments are the manifest body, the running version and the platform key to look up
        // under "platforms".
        EXPECT_EQ(read_manifest(c.manifest, current, "linux-x86_64"), c.result) << c.name;
    }
}

// The signed version decides: an unsigned manifest can neither bring back an older package nor
// offer a version that its package is not.
TEST(SignedVersion, MustBeTheOfferedOneAndNewer) {
    // The running version for every case below is 0.19.0.
    const SemVer current = *parse_semver("0.19.0");
    struct Case {
        std::string name;
        std::string comment;
        std::string offered;
        std::expected<void, std::string> result;
    };
    // The "version:" field is found among tab-separated fields. "Not newer" is checked before "not
    // the offered one", which is why the downgrade and equal cases offer 9.9.9 yet report the
    // signed version. A comment with no version field and one whose version field does not parse
    // give different errors.
    const std::vector<Case> cases = {
        {"alone", "version:0.20.0", "0.20.0", {}},
        {"beside minisign's fields", "timestamp:1700000000\tfile:q.tar.gz\tversion:0.20.0",
         "0.20.0", {}},
        {"downgrade", "version:0.18.0", "9.9.9",
         std::unexpected("the signed package is version 0.18.0, not newer than this program")},
        {"equal", "version:0.19.0", "0.20.0",
         std::unexpected("the signed package is version 0.19.0, not newer than this program")},
        {"mismatch", "version:0.20.0", "0.21.0",
         std::unexpected("the signed package is version 0.20.0, not the offered version 0.21.0")},
        // The texts must be equal, not only of equal precedence.
        {"build metadata", "version:0.20.0", "0.20.0+linux",
         std::unexpected(
             "the signed package is version 0.20.0, not the offered version 0.20.0+linux")},
        {"minisign's default comment", "timestamp:1700000000\tfile:q.tar.gz\thashed", "0.20.0",
         std::unexpected("the package's signature names no version")},
        {"two versions", "version:0.20.0 version:0.18.0", "0.20.0",
         std::unexpected("the package's signature names no valid version")},
        {"not a version", "version:latest", "0.20.0",
         std::unexpected("the package's signature names no valid version")},
    };
    for (const Case& c : cases) {
        // The arguments are the trusted comment text, the offered version as written in the
        // manifest, and the running version.
        EXPECT_EQ(check_signed_version(c.comment, c.offered, current), c.result) << c.name;
    }
}

}  // namespace
}  // namespace quillo::desktop::updates
