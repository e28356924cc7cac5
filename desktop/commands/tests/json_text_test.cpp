/*
 * Checks that the hand-written JSON output matches what desktop::Json produces.
 * base::append_json_string must escape a string exactly as Json dumps its utf8_lossy form.
 * JsonWriter must insert commas between members and elements at every nesting depth.
 */
#include "desktop/commands/json_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json_string.h"
#include "base/utf8.h"
#include "desktop/app/json.h"

namespace quillo::desktop::commands {
namespace {

// The page parses what both writers produce, so a string must come out as desktop::Json
// writes it (after bad bytes are replaced).
TEST(JsonText, StringsAreWrittenAsTheJsonValueWritesThem) {
    const std::string texts[] = {
        "",
        "plain",
        "quote \" and backslash \\",
        "slash / stays",
        std::string("nul \0 inside", 12),
        "\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x7f",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "\xe2\x80\xa8 line separator",
        "broken \xff middle",
        "truncated \xe2\x82",
        "overlong \xc0\xaf",
        "surrogate \xed\xa0\x80",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::string written;
        base::append_json_string(written, text);
        // Invalid sequences are compared after replacement, so both writers must substitute the
        // same way.
        EXPECT_EQ(written, Json(base::utf8_lossy(text)).dump());
        EXPECT_EQ(Json::parse(written).get<std::string>(), base::utf8_lossy(text));
    }
}

TEST(JsonText, CommasAndNesting) {
    std::string out;
    JsonWriter writer(out);
    writer.begin_array();
    writer.begin_object().end_object();
    // The commas come from the writer's own state, not the caller. The largest uint64 is written
    // as a quoted decimal, raw text is inserted verbatim, and an empty optional string is written
    // as null.
    writer.begin_object()
        .key("a")
        .number(std::uint64_t{1})
        .key("b")
        .begin_array()
        .null()
        .boolean(false)
        .string("x")
        .end_array()
        .key("c")
        .decimal_string(std::numeric_limits<std::uint64_t>::max())
        .key("d")
        .number(std::int64_t{-5})
        .key("e")
        .raw(R"({"f":[]})")
        .key("g")
        .optional_string(std::nullopt)
        .end_object();
    writer.begin_array().end_array();
    writer.end_array();
    EXPECT_EQ(out,
              R"([{},{"a":1,"b":[null,false,"x"],"c":"18446744073709551615","d":-5,)"
              R"("e":{"f":[]},"g":null},[]])");
    EXPECT_TRUE(Json::accept(out));
}

}  // namespace
}  // namespace quillo::desktop::commands
