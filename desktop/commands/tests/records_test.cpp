/*
 * Tests the readers that turn command arguments into typed values: the priority name, the rate
 * limit text, single values by key through ArgReader, and the add request and schedule records.
 * Each test runs accepted inputs and checks the parsed value, then runs refused inputs and
 * compares the whole CommandError or error text. That text names both the key and the command.
 * Error wording is compared exactly, so any change to a reader's message must be matched here. The
 * add_request helper builds one valid request and changes or removes a single member per case,
 * using removed as the marker for removal.
 */
#include "desktop/commands/records.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillo::desktop::commands {
namespace {

using store::Priority;

// Matching is exact and case-sensitive. Other casing, surrounding spaces, the empty string and
// unknown names all get the same invalid error.
TEST(ParsePriority, OnlyTheThreeExactNames) {
    EXPECT_EQ(parse_priority("low"), Priority::Low);
    EXPECT_EQ(parse_priority("normal"), Priority::Normal);
    EXPECT_EQ(parse_priority("high"), Priority::High);
    for (const char* refused : {"Normal", " high", "high ", "", "urgent", "LOW"}) {
        SCOPED_TRACE(refused);
        auto parsed = parse_priority(refused);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(),
                  (CommandError{"invalid", "priority must be low, normal or high"}));
    }
}

// Absent, blank and zero all read as no limit (nullopt). One leading plus and leading zeros are
// allowed, and surrounding whitespace, Unicode spaces included, is trimmed. The refused rows cover
// a minus sign, repeated or mixed signs, digit separators, decimals, exponents, hex and values
// past 2^64-1.
TEST(ParseRateLimit, WholeNumbersWithinUnsigned64Bits) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::uint64_t> limit;
    };
    // Rows with a number expect that number back; for example "007" gives 7, so leading zeros are
    // read as decimal, not octal.
    const Case accepted[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {"000", std::nullopt},
        {"2500", 2500},
        {"+2500", 2500},
        {" \t2500\n", 2500},
        {"\u00a0\u30002500\u2028", 2500},  // no-break, ideographic, line separator
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : accepted) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        auto parsed = parse_rate_limit(c.text);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(*parsed, c.limit);
    }
    // 18446744073709551616 is one past the largest unsigned 64-bit value; it is refused, not
    // clamped. The final entry is split into two literals so the hex escape takes only the ff byte
    // and not the 1 that follows, giving a byte that is not valid UTF-8.
    for (const char* refused : {"-2500", "2,500", "2 500", "2500.0", "2.5e3", "1e3", "+", "++1",
                                "+-1", "0x10", "18446744073709551616", "99999999999999999999",
                                "\xff" "1"}) {
        SCOPED_TRACE(refused);
        auto parsed = parse_rate_limit(std::string(refused));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(),
                  (CommandError{"invalid", "limit must be a whole number of bytes per second"}));
    }
}

// One reader serves every lookup over an object holding a key of each JSON kind. text returns
// strings unchanged, trailing space included, and optional_text treats null and an absent key
// alike.
TEST(ArgReader, ValuesByKeyAndType) {
    // "over" is 2^64, one past what the integer kinds hold, so the refusal below reports it as a
    // floating point value.
    const Json args = Json::parse(R"({"s": "x ", "n": null, "t": true, "w": 18446744073709551615,
        "over": 18446744073709551616, "zero": 0, "neg": -1, "frac": 2.5, "digits": "3", "list": [1]})");
    ArgReader reader("cmd", args);
    EXPECT_EQ(reader.text("s"), "x ");
    EXPECT_EQ(reader.optional_text("n").value(), std::nullopt);
    EXPECT_EQ(reader.optional_text("absent").value(), std::nullopt);
    EXPECT_EQ(reader.optional_text("s").value(), "x ");
    EXPECT_EQ(reader.flag("t"), true);
    EXPECT_EQ(reader.whole_number("w"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(reader.whole_number("zero"), 0u);

    struct Refused {
        // The lambdas below capture nothing, so they convert to this plain function pointer. That
        // lets readers with different result types share one table.
        ArgResult<int> (*read)(const ArgReader&, std::string_view);
        const char* key;
        std::string text;
    };
    // Each adapter drops the read value on success and passes the error through unchanged, so the
    // table checks only the error text.
    const auto as_text = [](const ArgReader& r, std::string_view k) -> ArgResult<int> {
        auto v = r.text(k);
        return v ? ArgResult<int>(0) : std::unexpected(v.error());
    };
    const auto as_flag = [](const ArgReader& r, std::string_view k) -> ArgResult<int> {
        auto v = r.flag(k);
        return v ? ArgResult<int>(0) : std::unexpected(v.error());
    };
    const auto as_number = [](const ArgReader& r, std::string_view k) -> ArgResult<int> {
        auto v = r.whole_number(k);
        return v ? ArgResult<int>(0) : std::unexpected(v.error());
    };
    const auto as_optional = [](const ArgReader& r, std::string_view k) -> ArgResult<int> {
        auto v = r.optional_text(k);
        return v ? ArgResult<int>(0) : std::unexpected(v.error());
    };
    // A missing key gives "missing required key"; a wrong JSON kind gives "invalid type"; an
    // integer of the right kind but out of range, such as -1, gives "invalid value". The string
    // "3" is refused, because whole_number does not convert text to a number.
    const Refused refused[] = {
        {as_text, "absent", "command cmd missing required key absent"},
        {as_text, "n", "invalid args `n` for command `cmd`: invalid type: null, expected a string"},
        {as_text, "w",
         "invalid args `w` for command `cmd`: invalid type: integer `18446744073709551615`, "
         "expected a string"},
        {as_flag, "s", "invalid args `s` for command `cmd`: invalid type: string \"x \", expected "
                       "true or false"},
        {as_number, "frac",
         "invalid args `frac` for command `cmd`: invalid type: floating point `2.5`, expected a "
         "whole number from 0 to 18446744073709551615"},
        {as_number, "neg",
         "invalid args `neg` for command `cmd`: invalid value: integer `-1`, expected a whole "
         "number from 0 to 18446744073709551615"},
        {as_number, "over",
         "invalid args `over` for command `cmd`: invalid type: floating point "
         "`1.8446744073709552e+19`, expected a whole number from 0 to 18446744073709551615"},
        {as_number, "digits",
         "invalid args `digits` for command `cmd`: invalid type: string \"3\", expected a whole "
         "number from 0 to 18446744073709551615"},
        {as_number, "n",
         "invalid args `n` for command `cmd`: invalid type: null, expected a whole number from 0 "
         "to 18446744073709551615"},
        {as_optional, "list",
         "invalid args `list` for command `cmd`: invalid type: a list, expected a string or null"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.key);
        auto read = r.read(reader, r.key);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text, r.text);
    }
}

// A list has no members, so looking up a key in it reports the key as missing rather than as a
// type error.
TEST(ArgReader, ArgumentsThatAreNotAnObjectHaveNoMembers) {
    const Json args = Json::array({"id"});
    EXPECT_EQ(ArgReader("get_details", args).text("id").error().text,
              "command get_details missing required key id");
}

// The request as the Add dialog sends it, with one member changed or removed per case.
Json add_request(const std::string& change = "", const Json& value = nullptr) {
    // Every member is present and valid here, so each case differs from an accepted request by one
    // member only.
    Json request = {{"urls", {"https://a.test/x"}}, {"destDir", "/tmp"},
                    {"filename", nullptr},          {"expectedSha256", nullptr},
                    {"priority", "normal"},         {"rateLimit", nullptr},
                    {"startLater", false}};
    // An empty name returns the request as built.
    if (!change.empty()) {
        // Only the removed marker erases the member. Any other value, null included, replaces it,
        // so null and missing test different paths.
        if (value.is_discarded()) {
            request.erase(change);
        } else {
            request[change] = value;
        }
    }
    // The request is wrapped under "request" to match the key the tests pass to read_add_request.
    return {{"request", request}};
}

// A discarded JSON value, passed to add_request to mean that the member is erased rather than set.
const Json removed = Json(Json::value_t::discarded);

// After "for", the error names the member path, such as `urls[1]` for the second URL. Missing
// members are reported in the order urls, destDir, priority, startLater: the first one found ends
// the read.
TEST(ReadAddRequest, WholeRequestIsRefusedNamingTheFirstBadMember) {
    const std::string prefix = "invalid args `request` for command `add_downloads`: ";
    struct Case {
        std::string name;
        Json args;
        std::string reason;
    };
    // Two members are removed to check that the earlier one in that order is the one reported.
    Json two_missing = add_request("priority", removed);
    two_missing["request"].erase("startLater");
    Json all_missing = {{"request", Json::object()}};
    // An empty URL list passes this reader; the first member it finds missing is destDir.
    Json all_but_urls = {{"request", {{"urls", Json::array()}}}};
    const Case cases[] = {
        {"no startLater", add_request("startLater", removed), "missing field `startLater`"},
        {"destDir null", add_request("destDir", nullptr),
         "invalid type: null, expected a string for `destDir`"},
        {"priority null", add_request("priority", nullptr),
         "invalid type: null, expected a string for `priority`"},
        {"number among urls", add_request("urls", {"https://a.test/", 3}),
         "invalid type: integer `3`, expected a string for `urls[1]`"},
        {"urls not a list", add_request("urls", "https://a.test/"),
         "invalid type: string \"https://a.test/\", expected a list of strings for `urls`"},
        {"filename a number", add_request("filename", 7),
         "invalid type: integer `7`, expected a string or null for `filename`"},
        {"startLater as text", add_request("startLater", "false"),
         "invalid type: string \"false\", expected true or false for `startLater`"},
        {"priority then startLater missing", two_missing, "missing field `priority`"},
        {"everything missing", all_missing, "missing field `urls`"},
        {"all but urls missing", all_but_urls, "missing field `destDir`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArgReader reader("add_downloads", c.args);
        auto read = read_add_request(reader, "request");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text, prefix + c.reason);
    }

    // Two outer errors: if the key is absent, the error is the reader's missing-key message; if
    // the value is not an object, it is a type error asking for an add request object.
    const Json no_request = Json::object();
    EXPECT_EQ(read_add_request(ArgReader("add_downloads", no_request), "request").error().text,
              "command add_downloads missing required key request");
    const Json not_object = {{"request", {"https://a.test/"}}};
    EXPECT_EQ(read_add_request(ArgReader("add_downloads", not_object), "request").error().text,
              prefix + "invalid type: a list, expected an add request object");
}

// filename, expectedSha256 and rateLimit may be absent, and unknown members such as total are
// skipped. The reader neither trims texts nor drops empty URLs, and it keeps rateLimit as text.
TEST(ReadAddRequest, OptionalMembersMayBeMissingAndExtraMembersAreIgnored) {
    Json args = add_request("filename", removed);
    args["request"].erase("expectedSha256");
    args["request"].erase("rateLimit");
    args["request"]["total"] = 5;  // named like a view's field
    args["request"]["urls"] = {"https://a.test/1", "", " https://a.test/2 "};
    auto read = read_add_request(ArgReader("add_downloads", args), "request");
    ASSERT_TRUE(read) << read.error().text;
    // A default AddRequest with only urls, dest_dir and priority set. Equality then shows that the
    // missing optional members and startLater come out as the type's defaults.
    AddRequest expected;
    expected.urls = {"https://a.test/1", "", " https://a.test/2 "};
    expected.dest_dir = "/tmp";
    expected.priority = "normal";
    EXPECT_EQ(*read, expected);

    args = add_request("filename", " report.pdf ");
    args["request"]["expectedSha256"] = "AB";
    args["request"]["rateLimit"] = "100";
    args["request"]["startLater"] = true;
    read = read_add_request(ArgReader("add_downloads", args), "request");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->filename, " report.pdf ");
    EXPECT_EQ(read->expected_sha256, "AB");
    EXPECT_EQ(read->rate_limit, "100");
    EXPECT_TRUE(read->start_later);
}

// days must be exactly seven booleans, and a schedule with no day set still passes this reader.
// to_json writes enabled, start, stop and days in that order, whatever order the input used.
TEST(ReadSchedule, SevenFlagsOrTheWholeArgumentFails) {
    const std::string prefix = "invalid args `schedule` for command `set_schedule`: ";
    const auto schedule = [](Json days) {
        return Json{{"schedule",
                     {{"days", std::move(days)}, {"stop", "07:00"}, {"start", "01:00"},
                      {"enabled", true}}}};
    };
    const Json week = {true, false, false, false, false, false, true};
    auto read = read_schedule(ArgReader("set_schedule", schedule(week)), "schedule");
    ASSERT_TRUE(read) << read.error().text;
    // The ScheduleDto fields are enabled, start, stop, then days.
    EXPECT_EQ(*read, (ScheduleDto{true, "01:00", "07:00", {true, false, false, false, false,
                                                           false, true}}));
    // The page reads the record back in this member order.
    EXPECT_EQ(to_json(*read).dump(),
              R"({"enabled":true,"start":"01:00","stop":"07:00","days":[true,false,false,false,false,false,true]})");

    const Json none = {false, false, false, false, false, false, false};
    EXPECT_TRUE(read_schedule(ArgReader("set_schedule", schedule(none)), "schedule"));

    struct Case {
        Json args;
        std::string reason;
    };
    // enabled is checked before start, so a schedule holding only start reports enabled as
    // missing.
    const Case cases[] = {
        {schedule({true, true, true, true, true, true}),
         "invalid length 6, expected a list of 7 days for `days`"},
        {schedule({true, true, true, true, true, true, true, true}),
         "invalid length 8, expected a list of 7 days for `days`"},
        {schedule({true, 1, true, true, true, true, true}),
         "invalid type: integer `1`, expected true or false for `days[1]`"},
        {{{"schedule", {{"start", "01:00"}}}}, "missing field `enabled`"},
        {{{"schedule", {{"enabled", false}, {"days", week}}}}, "missing field `start`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        auto refused = read_schedule(ArgReader("set_schedule", c.args), "schedule");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text, prefix + c.reason);
    }
}

}  // namespace
}  // namespace quillo::desktop::commands
