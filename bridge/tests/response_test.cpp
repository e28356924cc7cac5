/*
 * Pins the bridge response wire format. serialize_response writes members in one fixed order and
 * leaves out absent ones. ok_response and the error constructors fill separate sets of members.
 * parse_response accepts an object in any member order or a 13-element array, skips unknown
 * members and nulls, and refuses bad bodies with a message that gives the problem and its line and
 * column. The round-trip test ties these together: text parsed and written again matches the
 * canonical form.
 */
#include "bridge/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::bridge {
namespace {

// Each expected string is the exact canonical text: v, then requestId only when set, then ok, then
// either ids and appVersion or code and message, then only the status members that were set, with
// no spaces anywhere.
TEST(SerializeResponse, CanonicalExamples) {
    Response ping = ok_response(std::nullopt, {});
    ping.active_downloads = 2;
    const std::string ping_text = serialize_response(ping);
    EXPECT_EQ(ping_text, R"({"v":1,"ok":true,"ids":[],"appVersion":"0.19.0","activeDownloads":2})");
    // 68 bytes pins that nothing is added around the object, not even a trailing newline.
    EXPECT_EQ(ping_text.size(), 68u);

    EXPECT_EQ(serialize_response(
                  error_response_from_str(std::nullopt, codes::not_running, messages::not_running)),
              R"({"v":1,"ok":false,"code":"not_running",)"
              R"("message":"Brastow Downloader did not start in time"})");

    Response status = ok_response(std::nullopt, {"7f0c9a52-3f1e-4d8b-9a6e-2b5c1d0e4f37"});
    status.state = "downloading";
    status.received = 1024;
    // The largest u64 (2^64 - 1) must be written as an exact integer; the refused 2^64 case below
    // shows what rounding through a double would produce instead.
    status.total = 18446744073709551615u;
    status.workers = 4;
    status.name = "file.iso";
    EXPECT_EQ(serialize_response(status),
              R"({"v":1,"ok":true,"ids":["7f0c9a52-3f1e-4d8b-9a6e-2b5c1d0e4f37"],)"
              R"("appVersion":"0.19.0","state":"downloading","received":1024,)"
              R"("total":18446744073709551615,"workers":4,"name":"file.iso"})");

    // With a request id the member goes between v and ok, before the error members.
    EXPECT_EQ(serialize_response(error_response("r1", "rejected", "no")),
              R"({"v":1,"requestId":"r1","ok":false,"code":"rejected","message":"no"})");
}

TEST(SerializeResponse, EscapesTexts) {
    Response r = error_response_from_str(std::nullopt, "c",
                                         "a\"b\\c/\n\t\r\b\f\x01\x1f\x7f \xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(serialize_response(r),
              "{\"v\":1,\"ok\":false,\"code\":\"c\",\"message\":"
              "\"a\\\"b\\\\c/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f \xc3\xa9\xe2\x82\xac\"}");
}

TEST(SerializeResponse, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // A file name read from disk need not be UTF-8; the peer must still get readable JSON.
    Response r = ok_response(std::nullopt, {});
    r.name =
        "a\xff"
        "b";
    // The lone 0xff byte is replaced by U+FFFD, written as its three UTF-8 bytes EF BF BD. The
    // surrounding a and b stay untouched.
    const std::string text = serialize_response(r);
    EXPECT_NE(text.find("\"name\":\"a\xef\xbf\xbd"
                        "b\""),
              std::string::npos)
        << text;
    auto back = parse_response(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Parsing returns the replaced text, not the original byte, so such a name does not round-trip
    // byte for byte.
    EXPECT_EQ(back->name,
              "a\xef\xbf\xbd"
              "b");
}

// ok_response fills v, ok, request_id, an empty ids list and app_version. The error constructor
// fills code and message instead and leaves ids and app_version absent.
TEST(Constructors, FillOnlyTheirMembers) {
    const Response ok = ok_response("r", {});
    EXPECT_EQ(ok.v, 1u);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.request_id, "r");
    ASSERT_TRUE(ok.ids.has_value());
    EXPECT_TRUE(ok.ids->empty());
    EXPECT_EQ(ok.app_version, "0.19.0");
    // A single check that the error members and every optional status member stay unset.
    EXPECT_FALSE(ok.code || ok.message || ok.active_downloads || ok.state || ok.received ||
                 ok.total || ok.workers || ok.name);

    const Response failure = error_response_from_str("r", codes::bridge_error, "x");
    EXPECT_FALSE(failure.ok);
    EXPECT_FALSE(failure.ids.has_value());
    EXPECT_FALSE(failure.app_version.has_value());
    EXPECT_EQ(failure.code, "bridge_error");
    EXPECT_EQ(failure.message, "x");
}

// base is the smallest accepted record. seven shows that parsing takes any version number. failed
// uses the largest u32, 4294967295; one more is refused in the next test.
TEST(ParseResponse, AcceptedBodies) {
    Response base;
    base.v = 1;
    base.ok = true;
    Response seven = base;
    seven.v = 7;
    Response full = ok_response("r9", {"a", "b"});
    full.code = "c";
    full.message = "m";
    full.active_downloads = 3;
    full.state = "paused";
    full.received = 5;
    full.total = 18446744073709551615u;
    full.workers = 0;
    full.name = "n";
    Response failed;
    failed.v = 4294967295u;
    failed.ok = false;

    struct Case {
        const char* body;
        Response expected;
    };
    const std::vector<Case> cases = {
        {R"({"v":1,"ok":true})", base},
        {R"( {"ok":true,"v":1} )"
         "\n\r\t",
         base},
        {R"({"v":1,"ok":true,"extra":{"deep":[1,{"x":null}]},"more":"s"})", base},
        {R"({"v":1,"ok":true,"requestId":null,"ids":null,"name":null,"total":null})", base},
        {R"({"v":1,"ok":true,"RequestId":"dropped"})", base},
        {R"({"v":7,"ok":true})", seven},
        {R"({"v":4294967295,"ok":false})", failed},
        {R"({"name":"n","workers":0,"total":18446744073709551615,"received":5,)"
         R"("state":"paused","activeDownloads":3,"appVersion":"0.19.0","message":"m",)"
         R"("code":"c","ids":["a","b"],"ok":true,"requestId":"r9","v":1})",
         full},
        {R"([1,"r9",true,["a","b"],"c","m","0.19.0",3,"paused",5,18446744073709551615,0,"n"])",
         full},
        {R"([1,null,true,null,null,null,null,null,null,null,null,null,null])", base},
        {R"({"v":1,"ok":true,"\u006eame":"n"})",
         [&] {
             Response r = base;
             r.name = "n";
             return r;
         }()},
    };
    // Each body must parse, and the result must equal the expected record member by member through
    // operator==.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parse_response(c.body);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.expected);
    }
}

// Columns are 1-based and point where reading stopped. For example, in {"v":1} column 7 is the
// closing brace, so a missing member is reported at the end of its object. An empty body reports
// column 0.
TEST(ParseResponse, RefusedBodies) {
    struct Case {
        std::string body;
        const char* message;
    };
    // 1.0 and 1e0 are refused for v: integer members take only integer literals. 2^64 overflows
    // u64, is read as a float and refused. The array form needs exactly 13 elements, and 12 or 14
    // are both refused.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"v":1})", "missing field `ok` at line 1 column 7"},
        {R"({})", "missing field `v` at line 1 column 2"},
        {R"({"v":1,"ok":true,"v":1})", "duplicate field `v` at line 1 column 21"},
        {R"({"v":1,"ok":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 "
         "column 19"},
        {R"({"v":1,"ok":true,"received":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 31"},
        {R"({"v":1.0,"ok":true})",
         "invalid type: floating point `1.0`, expected u32 at line 1 "
         "column 9"},
        {R"({"v":1e0,"ok":true})",
         "invalid type: floating point `1.0`, expected u32 at line 1 "
         "column 9"},
        {R"({"v":4294967296,"ok":true})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
        {R"({"v":null,"ok":true})", "invalid type: null, expected u32 at line 1 column 10"},
        {R"({"v":1,"ok":null})", "invalid type: null, expected a boolean at line 1 column 17"},
        {R"({"v":1,"ok":true,"total":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 "
         "column 46"},
        {R"({"v":1,"ok":true,"workers":"2"})",
         "invalid type: string \"2\", expected usize at line 1 column 31"},
        {R"({"v":1,"ok":true,"ids":"a"})",
         "invalid type: string \"a\", expected a sequence at line 1 column 27"},
        {R"({"v":1,"ok":true,"ids":[1]})",
         "invalid type: integer `1`, expected a string at line 1 column 26"},
        {R"({"v":1,"ok":true,"name":{}})",
         "invalid type: map, expected a string at line 1 "
         "column 25"},
        {R"([1,null,true,null,null,null,null,null,null,null,null,null])",
         "invalid length 12, expected struct Response with 13 elements at line 1 column 58"},
        {R"([1,null,true,null,null,null,null,null,null,null,null,null,null,null])",
         "trailing characters at line 1 column 64"},
        {"null", "invalid type: null, expected struct Response at line 1 column 4"},
        {"\"ok\"", "invalid type: string \"ok\", expected struct Response at line 1 column 4"},
        {R"({"v":1,"ok":true} {})", "trailing characters at line 1 column 19"},
        {R"({"v":1,"ok":true)", "EOF while parsing an object at line 1 column 16"},
        {"{\"v\":1,\n\"ok\":tru}", "expected ident at line 2 column 9"},
        {"[[1]]", "invalid type: sequence, expected u32 at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parse_response(c.body);
        ASSERT_FALSE(r.has_value());
        // The whole message is compared, so a change in the wording or the position of any error
        // fails here.
        EXPECT_EQ(r.error().message, c.message);
    }
}

// The outer object plus 126 brackets makes 127 levels, which is accepted. 127 brackets makes 128
// levels and is refused, even inside a member that would otherwise be skipped.
TEST(ParseResponse, NestingUpTo127LevelsInAnUnknownMember) {
    const std::string deep126 = std::string(126, '[') + std::string(126, ']');
    auto ok = parse_response(R"({"v":1,"ok":true,"x":)" + deep126 + "}");
    EXPECT_TRUE(ok.has_value()) << ok.error().message;
    const std::string deep127 = std::string(127, '[') + std::string(127, ']');
    auto refused = parse_response(R"({"v":1,"ok":true,"x":)" + deep127 + "}");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with("recursion limit exceeded at line 1"));
}

// Each record must serialize, parse back equal, and serialize again to the same text. The records
// include a newline in an id, quotes and a multi-byte character in a name, and raw control bytes
// in a message.
TEST(ParseResponse, RoundTripsThroughTheCanonicalForm) {
    Response full = ok_response("r", {"x", "y\n"});
    full.active_downloads = 1;
    full.state = "completed";
    full.received = 0;
    full.total = 10;
    full.workers = 2;
    full.name = "\xe2\x82\xac \"quoted\"";
    const std::vector<Response> records = {
        full,
        ok_response(std::nullopt, {}),
        error_response(std::nullopt, "bridge_error", "bridge error: early eof"),
        error_response("r", "rejected", std::string("ctl \x01\x1f", 6)),
    };
    for (const auto& record : records) {
        const std::string text = serialize_response(record);
        SCOPED_TRACE(text);
        auto back = parse_response(text);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, record);
        EXPECT_EQ(serialize_response(*back), text);
    }
    // Unknown members vanish and nulls are left out when the record is written again.
    auto relayed = parse_response(R"({"extra":[1],"ok":false,"v":1,"requestId":null,"code":"x"})");
    ASSERT_TRUE(relayed.has_value());
    // The record is written back in canonical order: extra is gone, the null requestId is left
    // out, and v moves first.
    EXPECT_EQ(serialize_response(*relayed), R"({"v":1,"ok":false,"code":"x"})");
}

}  // namespace
}  // namespace quillo::bridge
