/*
 * Table-driven cases for validate_bridge_request and its helper checks; each case gives the exact
 * refusal text, or an empty text for a pass. Helpers build a passing Add or AddBatch so each case
 * changes only the field under test. The cases show the check order (version, then identifiers,
 * links, link count and text fields), the inclusive length limits at both edges, and that only
 * NUL, CR and LF break a text field.
 */
#include "bridge/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::bridge {
namespace {

// The smallest Add that passes: two identifiers and an https link, with every optional text left
// absent.
Add valid_add() {
    Add add;
    add.request_id = "r1";
    add.idempotency_key = "k1";
    add.url = "https://example.test/a";
    return add;
}

// links copies of one http link; valid_batch(0) gives an empty list, used to reach the count
// refusal.
AddBatch valid_batch(std::size_t links) {
    AddBatch batch;
    batch.request_id = "r1";
    batch.idempotency_key = "k1";
    batch.urls.assign(links, "http://example.test/x");
    return batch;
}

// Applies one change to a passing Add, so a case states only what differs.
template <class F>
Add add_with(F change) {
    Add add = valid_add();
    change(add);
    return add;
}

// The scheme padded with 'a' to exactly n bytes. For example, 8193 is one byte over MAX_LINK_LEN.
// resize would cut the scheme if n were shorter than it.
std::string link_of_length(std::size_t n, std::string_view scheme = "http://") {
    std::string link(scheme);
    link.resize(n, 'a');
    return link;
}

TEST(ValidateBridgeRequest, FirstBrokenRuleWins) {
    struct Case {
        const char* name;
        Request request;
        std::string refusal;  // empty: passes
    };
    // Only the third of five links is broken, to show that every link is checked and not just the
    // first.
    AddBatch bad_third = valid_batch(5);
    bad_third.urls[2] = "ftp://x";
    AddBatch bad_referrer = valid_batch(1);
    bad_referrer.referrer = "a\rb";
    // Both the key and the link count (0) are broken; the key text wins because keys are checked
    // before the count.
    AddBatch bad_batch_key = valid_batch(0);
    bad_batch_key.idempotency_key = "";

    // Version 2 is refused even for Ping. Cookies of 16384 bytes pass and 16385 fail, so the limit
    // is inclusive.
    const std::vector<Case> cases = {
        {"ping v1", Ping{1}, ""},
        {"ping v2", Ping{2}, "unsupported protocol version 2"},
        {"show v0", Show{0}, "unsupported protocol version 0"},
        {"add v max", add_with([](Add& a) { a.v = 4294967295u; }),
         "unsupported protocol version 4294967295"},
        {"status ok", Status{1, "550e8400-e29b-41d4-a716-446655440000"}, ""},
        {"status empty id", Status{1, ""}, "id is malformed"},
        {"status space", Status{1, "a b"}, "id is malformed"},
        {"video ok", Video{1, "r", "http://v", ""}, ""},
        {"video bad id", Video{1, "r\t", "http://v", {}}, "requestId is malformed"},
        {"video bad link", Video{1, "r", "ftp://v", {}},
         "only http and https links can be downloaded"},
        {"video cookies at limit", Video{1, "r", "http://v", std::string(16384, 'c')}, ""},
        {"video cookies too long", Video{1, "r", "http://v", std::string(16385, 'c')},
         "cookies is malformed"},
        {"add ok", valid_add(), ""},
        {"add bad request id and url", add_with([](Add& a) {
             // requestId is checked before url, so its text is the one reported.
             a.request_id = "";
             a.url = "ftp://x";
         }),
         "requestId is malformed"},
        {"add bad key", add_with([](Add& a) { a.idempotency_key = "k\x7f"; }),
         "idempotencyKey is malformed"},
        {"add filename 255", add_with([](Add& a) { a.filename = std::string(255, 'f'); }), ""},
        {"add filename 256", add_with([](Add& a) { a.filename = std::string(256, 'f'); }),
         "filename is malformed"},
        {"add filename nul", add_with([](Add& a) { a.filename = std::string("a\0b", 3); }),
         "filename is malformed"},
        {"add referrer lf", add_with([](Add& a) { a.referrer = "http://r/\n"; }),
         "referrer is malformed"},
        {"add cookies cr", add_with([](Add& a) { a.cookies = "a=b\r\nX: y"; }),
         "cookies is malformed"},
        {"add user agent cr", add_with([](Add& a) { a.user_agent = "UA\r"; }),
         "userAgent is malformed"},
        {"add user agent 2049", add_with([](Add& a) { a.user_agent = std::string(2049, 'u'); }),
         "userAgent is malformed"},
        {"add empty cookies and tab", add_with([](Add& a) {
             // Empty cookies pass because only length and line-breaking bytes are checked; a tab
             // and UTF-8 in the user agent are accepted.
             a.cookies = "";
             a.user_agent = "a\tb \xc3\xa9";
         }),
         ""},
        {"batch 1", valid_batch(1), ""},
        {"batch 500", valid_batch(500), ""},
        {"batch 0", valid_batch(0), "send between 1 and 500 links"},
        {"batch 501", valid_batch(501), "send between 1 and 500 links"},
        {"batch key before count", bad_batch_key, "idempotencyKey is malformed"},
        {"batch bad third link", bad_third, "only http and https links can be downloaded"},
        {"batch bad referrer", bad_referrer, "referrer is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = validate_bridge_request(c.request);
        // An empty refusal means the request must pass.
        if (c.refusal.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.refusal);
        }
    }
}

// 128 bytes of '~' (0x7E) pass at the limit and 129 fail. '!' (0x21) is the lowest byte accepted.
// Space, tab, UTF-8 and NUL are refused.
TEST(Identifier, LengthAndPrintableAscii) {
    struct Case {
        std::string id;
        bool passes;
    };
    const std::vector<Case> cases = {
        {std::string(128, '~'), true},
        {"!", true},
        {std::string(129, 'a'), false},
        {"", false},
        {" ", false},
        {"a\tb", false},
        {"\xc3\xa9", false},
        {std::string("a\0", 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = validate_bridge_request(Video{1, c.id, "http://v", {}});
        EXPECT_EQ(r.has_value(), c.passes);
        // The text is compared only when a refusal actually happened, so a wrong pass is reported
        // once by the line above instead of reading error() from a value.
        if (!c.passes && !r) {
            EXPECT_EQ(r.error(), "requestId is malformed");
        }
    }
}

TEST(CheckLink, Rules) {
    struct Case {
        std::string link;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"http://example.test/", ""},
        {"HTTPS://EXAMPLE.TEST/", ""},
        {"hTtP://x", ""},
        {"http://", ""},
        {"https://", ""},
        {"http://a\tb", ""},
        {link_of_length(8192), ""},
        {link_of_length(8193), "link is too long"},
        {link_of_length(8193, "ftp://"), "link is too long"},
        {"ftp://example.test/", "only http and https links can be downloaded"},
        {"file:///etc/passwd", "only http and https links can be downloaded"},
        {"http:/example.test", "only http and https links can be downloaded"},
        {"https:/x", "only http and https links can be downloaded"},
        {" http://x", "only http and https links can be downloaded"},
        {"", "only http and https links can be downloaded"},
        {"http", "only http and https links can be downloaded"},
        {"http:\xc3\xa9//x", "only http and https links can be downloaded"},
        {"https:/\xc3\xa9", "only http and https links can be downloaded"},
        {"http://x\ny", "link contains control characters"},
        {"http://x\r", "link contains control characters"},
        {std::string("http://x\0", 9), "link contains control characters"},
    };
    for (const auto& c : cases) {
        // The trace is cut to 40 bytes to keep the 8 KiB links out of the test output.
        SCOPED_TRACE(c.link.substr(0, 40));
        auto r = check_link(c.link);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.refusal);
        }
    }
}

TEST(CheckBatchLinks, ReportsTheFirstBadLinkInOrder) {
    // An empty list passes here; the 1 to 500 count is enforced only in validate_bridge_request.
    EXPECT_TRUE(check_batch_links({}).has_value());
    // The second link's LF is reported before the third link's scheme, because links are checked
    // in order.
    auto r = check_batch_links({"http://a", "http://b\n", "ftp://c"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "link contains control characters");
}

// Absent and empty values pass. A length equal to the maximum passes, and one byte more fails with
// the same text as a line break.
TEST(CheckTextField, AbsentPassesAndOneTextForBothCauses) {
    EXPECT_TRUE(check_text_field("x", std::nullopt, 0).has_value());
    EXPECT_TRUE(check_text_field("x", std::string(), 0).has_value());
    EXPECT_TRUE(check_text_field("x", std::string("ab"), 2).has_value());
    EXPECT_EQ(check_text_field("x", std::string("abc"), 2).error(), "x is malformed");
    EXPECT_EQ(check_text_field("x", std::string("\n"), 2).error(), "x is malformed");
}

TEST(RequestIdOf, OnlyKindsThatCarryOne) {
    EXPECT_EQ(request_id_of(Ping{1}), std::nullopt);
    EXPECT_EQ(request_id_of(Show{1}), std::nullopt);
    // A Status id names a download, so it is not returned as a request id.
    EXPECT_EQ(request_id_of(Status{1, "an-id"}), std::nullopt);
    EXPECT_EQ(request_id_of(Video{1, "rv", "u", {}}), "rv");
    EXPECT_EQ(request_id_of(valid_add()), "r1");
    EXPECT_EQ(request_id_of(valid_batch(1)), "r1");
}

}  // namespace
}  // namespace quillo::bridge
