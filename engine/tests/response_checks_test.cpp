/*
 * Tests for the header helpers behind the range checks. They cover parsing Content-Range,
 * Retry-After and HTTP dates. They also cover telling apart visible ASCII, weak ETags, the
 * identity coding, a gzip coding or gzip file, a comparable Last-Modified, and an Alt-Svc offer of
 * HTTP/3. Absent headers are passed as nullopt.
 */
#include "engine/response_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillo::engine {
namespace {

constexpr auto kRange = ContentRange::Form::Range;
constexpr auto kUnsatisfied = ContentRange::Form::Unsatisfied;

// "bytes " must match in lowercase after outer whitespace is trimmed. Spaces around the range and
// the total are trimmed but not those inside the range, and numbers take a plus but no minus or
// hex. A range needs start ≤ end < total, so 0-10/10 and a total of 0 fail; the unsatisfied form
// records start and end as 0 and allows a total of 0. One past the 64-bit maximum fails.
TEST(ParseContentRange, Table) {
    struct Case {
        std::optional<std::string> header;
        std::optional<ContentRange> parsed;
    };
    const auto range = [](std::uint64_t s, std::uint64_t e, std::optional<std::uint64_t> t) {
        return ContentRange{kRange, s, e, t};
    };
    const Case cases[] = {
        {"bytes 0-0/1000", range(0, 0, 1000)},
        {"bytes 0-0/*", range(0, 0, std::nullopt)},
        {"bytes 0-99/1000", range(0, 99, 1000)},
        {"bytes 0-9/10", range(0, 9, 10)},
        {"bytes +0-+0/+10", range(0, 0, 10)},
        {"  bytes 5-5/6\t", range(5, 5, 6)},
        {"bytes  0-0/1000", range(0, 0, 1000)},  // the range part is trimmed
        {"bytes 0-0 / 1000", range(0, 0, 1000)},
        {"bytes 0-18446744073709551614/18446744073709551615",
         range(0, 18446744073709551614u, 18446744073709551615u)},
        {"bytes */0", ContentRange{kUnsatisfied, 0, 0, 0}},
        {"bytes */500", ContentRange{kUnsatisfied, 0, 0, 500}},
        {"bytes */*", ContentRange{kUnsatisfied, 0, 0, std::nullopt}},
        {std::nullopt, std::nullopt},
        {"Bytes 0-0/1000", std::nullopt},
        {"bytes 0 - 0/1000", std::nullopt},
        {"bytes 5-4/10", std::nullopt},
        {"bytes 0-10/10", std::nullopt},
        {"bytes 0-0/0", std::nullopt},
        {"bytes ", std::nullopt},
        {"bytes", std::nullopt},
        {"bytes 0-0", std::nullopt},
        {"bytes 0-0/", std::nullopt},
        {"bytes 0-0/+", std::nullopt},
        {"bytes 0-0/-1", std::nullopt},
        {"bytes -0/10", std::nullopt},
        {"bytes 0-/10", std::nullopt},
        {"bytes +-0/10", std::nullopt},
        {"bytes -1-2/10", std::nullopt},
        {"bytes 0-0/18446744073709551616", std::nullopt},  // beyond 64 bits
        {"bytes 0x1-2/10", std::nullopt},
        {"bytes 1-2/10/20", std::nullopt},
        {"bytes 0-0/1000\x80", std::nullopt},  // not visible ASCII
        {"bytes=0-0/1000", std::nullopt},
    };
    for (const auto& c : cases) {
        // The parser takes an optional string_view, viewed here over the case's own string.
        const std::optional<std::string_view> header =
            c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
        EXPECT_EQ(parse_content_range_value(header), c.parsed) << c.header.value_or("(absent)");
    }
}

// Space and tab count as visible, and so does the empty string; DEL, CR, LF, NUL and bytes above
// 127 do not. Only an uppercase "W/" at the very start makes an ETag weak. Identity ignores case
// and outer whitespace but rejects lists, suffixes and empty values.
TEST(ResponseChecks, VisibleAsciiEtagAndEncoding) {
    EXPECT_TRUE(is_visible_ascii("\"abc\"\t~ "));
    EXPECT_TRUE(is_visible_ascii(""));
    EXPECT_FALSE(is_visible_ascii("caf\xC3\xA9"));
    EXPECT_FALSE(is_visible_ascii("a\x7F"));
    EXPECT_FALSE(is_visible_ascii("a\r\n"));
    EXPECT_FALSE(is_visible_ascii(std::string("a\0", 2)));

    EXPECT_TRUE(is_weak_etag("W/\"x\""));
    EXPECT_FALSE(is_weak_etag("w/\"x\""));
    EXPECT_FALSE(is_weak_etag("W"));
    EXPECT_FALSE(is_weak_etag(""));
    EXPECT_FALSE(is_weak_etag("\"W/x\""));

    EXPECT_TRUE(is_identity_encoding("identity"));
    EXPECT_TRUE(is_identity_encoding("IDENTITY "));
    EXPECT_TRUE(is_identity_encoding("\tIdEnTiTy"));
    EXPECT_FALSE(is_identity_encoding("gzip"));
    EXPECT_FALSE(is_identity_encoding(""));
    EXPECT_FALSE(is_identity_encoding("identity, gzip"));
    EXPECT_FALSE(is_identity_encoding("identityx"));
}

TEST(ResponseChecks, GzipFileByNameOrType) {
    struct Case {
        std::optional<std::string_view> name;
        std::optional<std::string_view> type;
        bool gzip;
    };
    const Case cases[] = {
        {"backup.tar.gz", std::nullopt, true},
        {"logs.TGZ", std::nullopt, true},
        {"data.gz", "text/plain", true},
        {"blob", "application/gzip", true},
        {"blob", " Application/X-Gzip ; charset=binary", true},
        {std::nullopt, "application/x-gunzip", true},
        {"blob", "application/gzipped", true},
        {"blob", "application/x-gzip-compressed", true},
        {"file.bin", "application/octet-stream", false},
        {"file.bin", "application/x-compress", false},  // ".Z", not gzip
        {"file.gzip", std::nullopt, false},
        {"gz", std::nullopt, false},
        {"backup.tar.gz.part", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_gzip_file(c.name, c.type), c.gzip)
            << c.name.value_or("(none)") << " / " << c.type.value_or("(none)");
    }
}

// gzip and x-gzip pass only for a gzip file. The lists and other codings shown are refused even
// then, and identity passes either way.
TEST(ResponseChecks, GzipEncodingOnlyForAGzipFile) {
    for (std::string_view label : {"gzip", "x-gzip", " X-GZIP "}) {
        EXPECT_TRUE(is_accepted_encoding(label, true)) << label;
        EXPECT_FALSE(is_accepted_encoding(label, false)) << label;
    }
    for (std::string_view other : {"br", "deflate", "gzip, br", "zstd", "compress"}) {
        EXPECT_FALSE(is_accepted_encoding(other, true)) << other;
    }
    EXPECT_TRUE(is_accepted_encoding("identity", false));
    EXPECT_TRUE(is_accepted_encoding("Identity", true));
}

// Only seconds are read: a plus and outer spaces are allowed, and the full 64-bit range parses.
// Overflow, a date, a minus, a fraction, an empty value or a trailing byte outside ASCII gives
// nullopt.
TEST(ResponseChecks, RetryAfterSeconds) {
    EXPECT_EQ(parse_retry_after("120"), 120u);
    EXPECT_EQ(parse_retry_after(" +7 "), 7u);
    EXPECT_EQ(parse_retry_after("18446744073709551615"), 18446744073709551615u);
    EXPECT_EQ(parse_retry_after("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
    EXPECT_EQ(parse_retry_after("-1"), std::nullopt);
    EXPECT_EQ(parse_retry_after("1.5"), std::nullopt);
    EXPECT_EQ(parse_retry_after(""), std::nullopt);
    EXPECT_EQ(parse_retry_after("12\xC2\xA0"), std::nullopt);
}

// Only the fixed GMT form with a two-digit day, a capitalized month and hours below 24 is read, as
// seconds since the Unix epoch. A seconds field of 60 rolls into the next minute.
TEST(ResponseChecks, HttpDates) {
    EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date(" Tue, 29 Feb 2028 23:59:60 GMT "), 1835481600);
    for (const char* unreadable : {
             "Sunday, 06-Nov-94 08:49:37 GMT",  // the obsolete forms
             "Sun Nov  6 08:49:37 1994",
             "Sun, 06 Nov 1994 08:49:37 UTC",
             "Sun, 6 Nov 1994 08:49:37 GMT",
             "Sun, 06 nov 1994 08:49:37 GMT",
             "Sun, 06 Nov 1994 24:00:00 GMT",
             "Sun, 32 Nov 1994 08:49:37 GMT",
             "Sun, 06 Nov 1994 08:49:3x GMT",
             "",
         }) {
        EXPECT_EQ(parse_http_date(unreadable), std::nullopt) << unreadable;
    }
}

// A Last-Modified shows a change only when the file was older than the answer by a second.
TEST(ResponseChecks, LastModifiedIsStrongOnlyASecondBeforeTheDate) {
    struct Case {
        const char* last_modified;
        std::optional<std::string_view> date;
        bool strong;
    };
    const Case cases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:01 GMT", true},
        {"Wed, 21 Oct 2015 07:28:00 GMT", "Mon, 01 Jan 2029 00:00:00 GMT", true},
        {"Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT", false},  // now
        {"Wed, 21 Oct 2015 07:28:05 GMT", "Wed, 21 Oct 2015 07:28:00 GMT", false},  // ahead
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt, false},
        {"Wed, 21 Oct 2015 07:28:00 GMT", "yesterday", false},
        {"Wednesday, 21-Oct-15 07:28:00 GMT", "Mon, 01 Jan 2029 00:00:00 GMT", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_strong_last_modified(c.last_modified, c.date), c.strong)
            << c.last_modified << " / " << c.date.value_or("no Date");
    }
}

// Each comma-separated entry's protocol id, up to '=', must be h3 or start with h3-, in lowercase,
// after leading whitespace. A space before '=' spoils the match, and an h3 after ';' is a
// parameter and is not read.
TEST(AdvertisesH3, Table) {
    struct Case {
        const char* value;
        bool h3;
    };
    const Case cases[] = {
        {"h3=\":443\"; ma=86400", true},
        {"h3-29=\":443\"; ma=86400", true},
        {"h2=\":443\", h3=\":8443\"", true},
        {"  h3", true},
        {"h3-", true},
        {"H3=\":443\"", false},
        {"h3x=\":443\"", false},
        {"h3 =\":443\"", false},  // the identifier is not trimmed again
        {"clear", false},
        {"", false},
        {"h2=\":443\"; h3=\":443\"", false},  // a parameter, not a protocol
        {",,", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(advertises_h3(c.value), c.h3) << c.value;
    }
}

}  // namespace
}  // namespace quillo::engine
