#pragma once
// Internal to bridge/: the JSON reader and string writer behind the request and response
// records.
//
// The browser extension matches on the reader's messages, so they follow one fixed family of
// wording and positions: a problem found while the text is scanned ends with
// " at line L column C" (line from 1; column = 1-based byte in the line of the byte the reader
// was looking at, 0 on an empty line), nesting stops at 128 open arrays and objects, only
// space, tab, LF and CR are white space, strings must be valid UTF-8, integers that do not fit
// 64 bits are read as floating point, and object keys may repeat at this level (the records
// decide what a repeated key means). A general JSON library differs in each of these.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_string.h"
#include "bridge/decode_error.h"

namespace quillo::bridge::detail {

struct JsonNumber {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;  // only negative values
    double f = 0;
};

// A JSON value held whole, members in document order with repeats kept.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    JsonNumber number;
    std::string string;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;
};

// What was found, as the "invalid type" and "invalid value" messages name it: "null",
// "boolean `true`", "integer `-3`", "floating point `1.0`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe(const JsonValue& value);
[[nodiscard]] std::string describe(const JsonNumber& number);
// A double as plain decimal without exponent, always with a fraction part ("1.0", "-0.0").
[[nodiscard]] std::string format_float(double value);

// Texts for messages that list names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string expected_one_of(const std::vector<std::string_view>& names);

// Appends the text as a JSON string with the minimal escapes. Bytes that are not UTF-8 are
// written as U+FFFD, so the output is always a text the peer can read.
using base::append_json_string;

class JsonScanner {
  public:
    explicit JsonScanner(std::string_view text) : text_(text) {}

    // Skips white space; the next byte, or nothing at the end of the text.
    std::optional<char> peek_after_space();
    void eat() { ++index_; }

    // The message with the position of the byte being looked at, or of the last byte read.
    [[nodiscard]] DecodeError error_at_peek(std::string_view message) const;
    [[nodiscard]] DecodeError error_at_last(std::string_view message) const;

    // Opening an array or object; refuses the 128th level. Pair with leave().
    [[nodiscard]] std::expected<void, DecodeError> enter();
    void leave() { ++remaining_depth_; }

    // A string whose opening quote was just eaten.
    [[nodiscard]] std::expected<std::string, DecodeError> parse_string();
    // A number starting at the next byte ('-' or a digit).
    [[nodiscard]] std::expected<JsonNumber, DecodeError> parse_number();
    // The rest of "null", "true" or "false" after its first letter was eaten.
    [[nodiscard]] std::expected<void, DecodeError> parse_ident(std::string_view rest);
    // A string value after optional white space; any other value is refused as not being
    // `expected`.
    [[nodiscard]] std::expected<std::string, DecodeError> read_string(std::string_view expected);
    // Any value, after optional white space.
    [[nodiscard]] std::expected<JsonValue, DecodeError> parse_value();

    // The next value is not of the expected kind: reads it when it is a scalar and says
    // "invalid type: <found>, expected <expected>" at the position after it.
    [[nodiscard]] DecodeError invalid_type_here(std::string_view expected);

    // Comma handling inside an array or object whose opening bracket was eaten. `first` is
    // true before the first element. next_element tells whether an element follows; next_key
    // reads the next member's key. Both stop before the closing bracket (false, nothing).
    [[nodiscard]] std::expected<bool, DecodeError> next_element(bool& first);
    [[nodiscard]] std::expected<std::optional<std::string>, DecodeError> next_key(bool& first);
    [[nodiscard]] std::expected<void, DecodeError> colon();
    // Calls on_member(key) for each member of an object whose '{' was eaten; on_member reads
    // the colon and the value. Eats the closing '}'. Stops at the first error.
    template <class OnMember>
    [[nodiscard]] std::expected<void, DecodeError> read_members(OnMember on_member) {
        bool first = true;
        while (true) {
            auto key = next_key(first);
            if (!key) {
                return std::unexpected(key.error());
            }
            if (!*key) {
                return end_map();
            }
            if (auto r = on_member(**key); !r) {
                return r;
            }
        }
    }
    // Eat the closing bracket that next_element/next_key stopped at.
    [[nodiscard]] std::expected<void, DecodeError> end_seq();
    [[nodiscard]] std::expected<void, DecodeError> end_map();
    // After the value only white space may follow.
    [[nodiscard]] std::expected<void, DecodeError> end();

  private:
    [[nodiscard]] DecodeError error_at(std::size_t index, std::string_view message) const;
    [[nodiscard]] std::expected<void, DecodeError> parse_escape(std::string& out);
    [[nodiscard]] std::expected<std::uint16_t, DecodeError> parse_hex4();
    [[nodiscard]] std::expected<JsonValue, DecodeError> parse_array();
    [[nodiscard]] std::expected<JsonValue, DecodeError> parse_object();

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = 128;
};

// Reads a whole body whose value must be an object or an array and nothing but white space
// after it. `read_object` and `read_array` take the scanner with the opening bracket eaten;
// any other value is refused as not being `expected`.
template <class T, class ReadObject, class ReadArray>
std::expected<T, DecodeError> read_document(std::string_view body, std::string_view expected,
                                            ReadObject read_object, ReadArray read_array) {
    JsonScanner s(body);
    const auto next = s.peek_after_space();
    if (!next) {
        return std::unexpected(s.error_at_peek("EOF while parsing a value"));
    }
    if (*next != '{' && *next != '[') {
        return std::unexpected(s.invalid_type_here(expected));
    }
    if (auto r = s.enter(); !r) {
        return std::unexpected(r.error());
    }
    s.eat();
    std::expected<T, DecodeError> value = *next == '{' ? read_object(s) : read_array(s);
    s.leave();
    if (!value) {
        return value;
    }
    if (auto e = s.end(); !e) {
        return std::unexpected(e.error());
    }
    return value;
}

}  // namespace quillo::bridge::detail
