/*
 * Tests reading request bodies into Request records and writing records back as canonical text.
 * Bodies are read either as an object tagged by "type" with members in any order, or as an array
 * whose first element is the tag and whose remaining elements are the fields in declared order.
 * Refusals found by the scanner or while reading the tag end with " at line L column C"; those
 * found while matching members to a variant's fields do not. Serializing writes type, then v, then
 * every field in declared order with absent optionals as null, and reading that text gives back an
 * equal record.
 */
#include "bridge/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::bridge {
namespace {

// Leaves filename, referrer and cookies unset; the ninth accepted case is this record in the
// browser's member order, and CanonicalText shows its written form.
Add sample_add() {
    Add add;
    add.v = 1;
    add.request_id = "r7";
    add.idempotency_key = "k7";
    add.url = "https://example.test/file.zip";
    add.user_agent = "UA";
    add.source = AddSource::Selection;
    return add;
}

TEST(ParseRequest, AcceptedBodies) {
    // Capture may be written as a plain string or as a one-key map whose value is null or an empty
    // object; both map forms give this record.
    Add capture = sample_add();
    capture.source = AddSource::Capture;
    // Matches the positional body: its nine elements after the tag are v, requestId,
    // idempotencyKey, url, filename, referrer, cookies, userAgent and source, with null for
    // userAgent.
    Add context = sample_add();
    context.source = AddSource::ContextMenu;
    context.user_agent.reset();
    context.filename = "a.zip";
    context.referrer = "https://example.test/";
    // An empty string, not an absent value: the array gives "" for cookies, which reads as a
    // present empty text.
    context.cookies = "";

    struct Case {
        std::string body;
        Request expected;
    };
    // A null member reads the same as an omitted one, as the two video bodies and the capture body
    // with "filename":null show.
    const std::vector<Case> cases = {
        {R"({"type":"ping","v":1})", Ping{1}},
        {R"({"v":1,"type":"ping"})", Ping{1}},
        {R"({"t\u0079pe":"ping","v":1})", Ping{1}},
        {" \t\r\n{\"type\":\"show\",\"v\":1} \n\r\t", Show{1}},
        {R"({"type":"ping","v":4294967295})", Ping{4294967295u}},
        {R"({"type":"ping","v":0})", Ping{0}},
        {R"(["ping",1])", Ping{1}},
        {R"({"id":"abc","type":"status","v":1})", Status{1, "abc"}},
        {R"({"type":"video","v":1,"requestId":"r","url":"u"})", Video{1, "r", "u", {}}},
        {R"({"type":"video","v":1,"requestId":"r","url":"u","cookies":null})",
         Video{1, "r", "u", {}}},
        {R"(["video",1,"r","u","c=1"])", Video{1, "r", "u", "c=1"}},
        {R"({"source":"selection","url":"https://example.test/file.zip","type":"add",)"
         R"("idempotencyKey":"k7","requestId":"r7","v":1,"userAgent":"UA"})",
         sample_add()},
        {R"({"type":"add","v":1,"requestId":"r7","idempotencyKey":"k7",)"
         R"("url":"https://example.test/file.zip","filename":null,"userAgent":"UA",)"
         R"("source":{"capture":null}})",
         capture},
        {R"({"type":"add","v":1,"requestId":"r7","idempotencyKey":"k7",)"
         R"("url":"https://example.test/file.zip","userAgent":"UA","source":{"capture":{}}})",
         capture},
        {R"(["add",1,"r7","k7","https://example.test/file.zip","a.zip",)"
         R"("https://example.test/","",null,"context_menu"])",
         context},
        {R"({"type":"add_batch","v":1,"requestId":"r","idempotencyKey":"k","urls":[]})",
         AddBatch{1, "r", "k", {}, {}}},
        {R"(["add_batch",1,"r","k",["http://a","http://b"],"ref"])",
         AddBatch{1, "r", "k", {"http://a", "http://b"}, "ref"}},
        {R"({"type":"status","v":1,"id":"\/\u0041\ud83d\ude00\u00e9"})",
         Status{1, "/A\xf0\x9f\x98\x80\xc3\xa9"}},
        {R"({"type":"status","v":1,"id":"a\n\"b\u0001"})", Status{1, "a\n\"b\x01"}},
    };
    // Each body must read into a record equal to the expected one; the error message is printed
    // when it does not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parse_request(c.body);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.expected);
    }
}

// The Add fields in declared order, as the unknown-field message lists them; type is not among
// them because the tag is taken before member matching.
constexpr const char* add_members =
    "one of `v`, `requestId`, `idempotencyKey`, `url`, `filename`, `referrer`, `cookies`, "
    "`userAgent`, `source`";
// A valid Add prefix up to url, so each case below varies only the source and the members after
// it.
constexpr const char* add_head =
    R"({"type":"add","v":1,"requestId":"r","idempotencyKey":"k","url":"http://a",)";

// Duplicate v has no suffix, while a duplicate type does, because type is handled while scanning.
// Whole numbers above u32 are invalid values; a number past the u64 range, such as
// 18446744073709551616, or any with a fraction, an exponent or a minus zero, reads as floating
// point and is refused by type even when whole: 1e2 is shown as 100.0.
TEST(ParseRequest, RefusalsFoundWhileMatchingCarryNoPosition) {
    struct Case {
        std::string body;
        std::string message;
    };
    // Missing fields are reported in declared order: the Add body without v and url names v. In
    // arrays every field is required, even cookies, and "invalid length N" counts elements after
    // the tag: ["show",1,2] has 2 against 1, while too few names the variant.
    const std::vector<Case> cases = {
        {R"({"type":"ping","v":1,"v":1})", "duplicate field `v`"},
        {R"({"type":"ping","v":1,"extra":0})", "unknown field `extra`, expected `v`"},
        {R"({"type":"status","v":1,"x":0})", "unknown field `x`, expected `v` or `id`"},
        {std::string(add_head) + R"("source":"capture","x":1})",
         std::string("unknown field `x`, expected ") + add_members},
        {R"({"type":"ping","V":1})", "unknown field `V`, expected `v`"},
        {R"({"type":"ping"})", "missing field `v`"},
        {R"({"type":"ping","v":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"ping","v":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected u32"},
        {R"({"type":"ping","v":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"type":"ping","v":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u32"},
        {R"({"type":"ping","v":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"type":"ping","v":1e2})", "invalid type: floating point `100.0`, expected u32"},
        {R"({"type":"ping","v":-0})", "invalid type: floating point `-0.0`, expected u32"},
        {R"({"type":"ping","v":2.5e-7})",
         "invalid type: floating point `0.00000025`, expected u32"},
        {R"({"type":"ping","v":"1"})", R"(invalid type: string "1", expected u32)"},
        {R"({"type":"ping","v":true})", "invalid type: boolean `true`, expected u32"},
        {R"({"type":"ping","v":[]})", "invalid type: sequence, expected u32"},
        {R"({"type":"ping","v":{}})", "invalid type: map, expected u32"},
        {R"({"type":"ping","v":null})", "invalid type: null, expected u32"},
        {R"({"type":"add","v":1,"requestId":"r","idempotencyKey":"k","url":null,)"
         R"("source":"capture"})",
         "invalid type: null, expected a string"},
        {R"({"type":"add","v":1,"requestId":"r","idempotencyKey":"k","url":"u"})",
         "missing field `source`"},
        {R"({"type":"add","requestId":"r","idempotencyKey":"k","source":"capture"})",
         "missing field `v`"},
        {std::string(add_head) + R"("source":null})", "invalid type: null, expected string or map"},
        {std::string(add_head) + R"("source":7})",
         "invalid type: integer `7`, expected string or map"},
        {std::string(add_head) + R"("source":{}})",
         "invalid value: map, expected map with a single key"},
        {std::string(add_head) + R"("source":{"capture":null,"selection":null}})",
         "invalid value: map, expected map with a single key"},
        {std::string(add_head) + R"("source":{"capture":1}})",
         "invalid type: integer `1`, expected unit"},
        {std::string(add_head) + R"("source":{"capture":{"a":1}}})",
         "invalid type: map, expected unit"},
        {std::string(add_head) + R"("source":"Capture"})",
         "unknown variant `Capture`, expected one of `context_menu`, `selection`, `capture`"},
        {std::string(add_head) + R"("source":{"Capture":null}})",
         "unknown variant `Capture`, expected one of `context_menu`, `selection`, `capture`"},
        {std::string(add_head) + R"("source":"capture","filename":3})",
         "invalid type: integer `3`, expected a string"},
        // Members are judged in document order: the first bad one is reported.
        {R"({"type":"add","url":1,"v":"x"})", "invalid type: integer `1`, expected a string"},
        {R"({"type":"add_batch","v":1,"requestId":"r","idempotencyKey":"k","urls":null})",
         "invalid type: null, expected a sequence"},
        {R"({"type":"add_batch","v":1,"requestId":"r","idempotencyKey":"k","urls":"x"})",
         R"(invalid type: string "x", expected a sequence)"},
        {R"({"type":"add_batch","v":1,"requestId":"r","idempotencyKey":"k","urls":["a",1]})",
         "invalid type: integer `1`, expected a string"},
        {R"(["ping"])", "invalid length 0, expected struct variant Request::Ping with 1 element"},
        {R"(["show",1,2])", "invalid length 2, expected 1 element in sequence"},
        {R"(["status",1])",
         "invalid length 1, expected struct variant Request::Status with 2 elements"},
        {R"(["video",1,"r"])",
         "invalid length 2, expected struct variant Request::Video with 4 elements"},
        {R"(["add",1])", "invalid length 1, expected struct variant Request::Add with 9 elements"},
        {R"(["add_batch",1,"r","k",[],null,null])",
         "invalid length 6, expected 5 elements in sequence"},
        {R"(["add_batch"])",
         "invalid length 0, expected struct variant Request::AddBatch with 5 elements"},
        {R"(["video",1,"r","u"])",
         "invalid length 3, expected struct variant Request::Video with 4 elements"},
        {R"(["add",1,2])", "invalid type: integer `2`, expected a string"},
    };
    // Each message must match exactly and carry no position suffix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parse_request(c.body);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(ParseRequest, RefusalsFoundWhileScanningCarryThePosition) {
    struct Case {
        std::string body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"type":"ping","type":"ping","v":1})", "duplicate field `type` at line 1 column 22"},
        {R"({"type":"Ping","v":1})",
         "unknown variant `Ping`, expected one of `ping`, `show`, `status`, `video`, `add`, "
         "`add_batch` at line 1 column 15"},
        // The tag is judged before the rest of the object is read.
        {R"({"type":"nope","v":)",
         "unknown variant `nope`, expected one of `ping`, `show`, `status`, `video`, `add`, "
         "`add_batch` at line 1 column 15"},
        {R"({"Type":"ping","v":1})", "missing field `type` at line 1 column 21"},
        {R"({"type":1,"v":1})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 13"},
        {R"({"type":["ping"]})",
         "invalid type: sequence, expected variant identifier at line 1 column 9"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 3"},
        {"null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
        {"true",
         "invalid type: boolean `true`, expected internally tagged enum Request at line 1 "
         "column 4"},
        {R"("ping")",
         R"(invalid type: string "ping", expected internally tagged enum Request at line 1 )"
         "column 6"},
        {"12",
         "invalid type: integer `12`, expected internally tagged enum Request at line 1 "
         "column 2"},
        {R"({"type":"ping","v":1} {})", "trailing characters at line 1 column 23"},
        {R"({"type":"ping","v":1}x)", "trailing characters at line 1 column 22"},
        {R"({"type":"ping","v":1}{"type":"ping","v":1})",
         "trailing characters at line 1 column 22"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"type":"ping",)", "EOF while parsing a value at line 1 column 15"},
        {R"({"type":"ping",})", "trailing comma at line 1 column 16"},
        {R"({"type":"ping" "v":1})", "expected `,` or `}` at line 1 column 16"},
        {R"({"type" "ping"})", "expected `:` at line 1 column 9"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"type":"ping","v":01})", "invalid number at line 1 column 21"},
        {R"({"type":"ping","v":1.})", "invalid number at line 1 column 22"},
        {R"({"type":"ping","v":-})", "invalid number at line 1 column 21"},
        {R"({"type":"ping","v":1e999})", "number out of range at line 1 column 24"},
        {R"({"type":"ping","v":nul})", "expected ident at line 1 column 23"},
        {R"({"type":"ping","v":+1})", "expected value at line 1 column 20"},
        {R"({"type":"ping","x":[1,]})", "trailing comma at line 1 column 23"},
        {R"({"type":"ping","x":[1 2]})", "expected `,` or `]` at line 1 column 23"},
        {R"({"type":"st\x"})", "invalid escape at line 1 column 13"},
        {R"({"type":"\u00zz"})", "invalid escape at line 1 column 14"},
        {R"({"type":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
        {R"({"type":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {"{\"type\":\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\"type\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
        {R"({"type":"ping)", "EOF while parsing a string at line 1 column 13"},
        {"{\"type\":\"ping\",\n\"v\":1,\n\"x\":tru}", "expected ident at line 3 column 8"},
    };
    // Each message must match exactly, suffix included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parse_request(c.body);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

// A document nested 127 levels deep is read; one more level is refused at the bracket that opens
// it.
TEST(ParseRequest, NestingLimit) {
    // The outer object is the first level.
    auto nested = [](int arrays) {
        return R"({"type":"ping","v":1,"x":)" + std::string(arrays, '[') +
               std::string(arrays, ']') + "}";
    };
    // The 25-character prefix plus 126 arrays stays within the limit, so the scanner finishes and
    // the unknown member x is what gets refused.
    auto at_127 = parse_request(nested(126));
    ASSERT_FALSE(at_127.has_value());
    EXPECT_EQ(at_127.error().message, "unknown field `x`, expected `v`");
    // 127 arrays open at columns 26 to 152, so the bracket reaching level 128 is column 152.
    auto at_128 = parse_request(nested(127));
    ASSERT_FALSE(at_128.has_value());
    EXPECT_EQ(at_128.error().message, "recursion limit exceeded at line 1 column 152");

    // Each copy of {"a": is 5 characters; after 127 copies (635 characters), the 128th brace opens
    // level 128 at column 636.
    std::string objects;
    for (int i = 0; i < 128; ++i) {
        objects += R"({"a":)";
    }
    objects += "1" + std::string(128, '}');
    auto top = parse_request(objects);
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(top.error().message, "recursion limit exceeded at line 1 column 636");
}

TEST(SerializeRequest, CanonicalText) {
    struct Case {
        Request request;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Ping{1}, R"({"type":"ping","v":1})"},
        {Show{1}, R"({"type":"show","v":1})"},
        {Status{4294967295u, "id-1"}, R"({"type":"status","v":4294967295,"id":"id-1"})"},
        {Video{1, "r", "http://v", {}},
         R"({"type":"video","v":1,"requestId":"r","url":"http://v","cookies":null})"},
        {sample_add(), R"({"type":"add","v":1,"requestId":"r7","idempotencyKey":"k7",)"
                       R"("url":"https://example.test/file.zip","filename":null,"referrer":null,)"
                       R"("cookies":null,"userAgent":"UA","source":"selection"})"},
        {AddBatch{1, "r", "k", {"http://a", "http://b"}, {}},
         R"({"type":"add_batch","v":1,"requestId":"r","idempotencyKey":"k",)"
         R"("urls":["http://a","http://b"],"referrer":null})"},
        {AddBatch{1, "r", "k", {}, "x"},
         R"({"type":"add_batch","v":1,"requestId":"r","idempotencyKey":"k","urls":[],)"
         R"("referrer":"x"})"},
        {Status{1, std::string("a\"\\/\n\x1f\x7f\xc3\xa9\t\b\f\r\0", 14)},
         "{\"type\":\"status\",\"v\":1,\"id\":\"a\\\"\\\\/\\n\\u001f\x7f\xc3\xa9\\t\\b\\f\\r"
         "\\u0000\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialize_request(c.request), c.text);
    }
}

// Omitted optionals come out as null in the canonical text, and members follow declared order
// rather than the body's.
TEST(SerializeRequest, WorkedExampleFromTheBrowser) {
    auto read =
        parse_request(R"({"source":"selection","url":"https://example.test/file.zip","type":"add",)"
                      R"("idempotencyKey":"k7","requestId":"r7","v":1,"userAgent":"UA"})");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(serialize_request(*read),
              R"({"type":"add","v":1,"requestId":"r7","idempotencyKey":"k7",)"
              R"("url":"https://example.test/file.zip","filename":null,"referrer":null,)"
              R"("cookies":null,"userAgent":"UA","source":"selection"})");
}

// Covers empty strings, an empty and a newline url, NUL and control bytes, and v of 0, none of
// which the reader refuses.
TEST(SerializeRequest, ReadingTheTextGivesBackTheRecord) {
    Add full = sample_add();
    full.filename = "\xe2\x82\xac.txt";
    full.referrer = "https://r/";
    full.cookies = "a=b; c=\"d\"";
    full.source = AddSource::Capture;
    const std::vector<Request> records = {
        Ping{1},
        Show{0},
        Status{7, "x"},
        Video{1, "r", "http://v", "c"},
        Video{1, "", "", {}},
        sample_add(),
        full,
        AddBatch{1, "r", "k", {"http://a", "", "\n"}, "ref"},
        AddBatch{1, "r", "k", {}, {}},
        Status{1, std::string("\0\x01\x1f", 3)},
    };
    for (const auto& record : records) {
        const std::string text = serialize_request(record);
        SCOPED_TRACE(text);
        auto back = parse_request(text);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, record);
        // Writing the read-back record must reproduce the same text, so the canonical form is
        // stable after one round.
        EXPECT_EQ(serialize_request(*back), text);
    }
}

}  // namespace
}  // namespace quillo::bridge
