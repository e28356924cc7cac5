/*
 * Reads JSON text with one cursor (`index_`) and a nesting budget (`remaining_depth_`), and
 * renders found values and numbers for error messages. `parse_value` looks at the first byte after
 * white space and hands off to `parse_ident`, `parse_string` or `parse_number`. For a bracket it
 * calls `enter`, then `parse_array` or `parse_object`, then `leave`. Arrays and objects are walked
 * with `next_element` or `next_key`, `colon`, and `end_seq` or `end_map`, which record readers can
 * also call one at a time. Every error goes through `error_at`, so each message ends with the line
 * and column of the cursor.
 */
#include "bridge/json_scanner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/utf8.h"

namespace quillo::bridge::detail {
namespace {

// Only the ASCII digits '0' to '9'. Unlike std::isdigit, it takes a plain char with no locale and
// needs no cast.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Writes the code point as 1 to 4 UTF-8 bytes. Example: U+00E9 is below 0x800, so it becomes
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Lowercase hex with no leading zeros, built by prepending the lowest nibble. The do-while makes 0
// give "0"; 0x2028 gives "2028" and 0x7F gives "7f".
std::string hex_lower(std::uint32_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[n & 0xF]);
        n >>= 4;
    } while (n != 0);
    return out;
}

// The text in double quotes with the escapes that keep it on one readable line.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    // The text is walked as code points, so a multi-byte character is checked and written back
    // whole rather than byte by byte.
    for (char32_t c : base::decode_utf8_lossy(text)) {
        switch (c) {
            case U'\0':
                out += "\\0";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'"':
                out += "\\\"";
                break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
                    out += "\\u{" + hex_lower(static_cast<std::uint32_t>(c)) + "}";
                } else {
                    append_utf8(out, c);
                }
        }
    }
    out += '"';
    return out;
}

// Whether a decimal number that the float parser could not represent is too large (rather than
// too small, which reads as zero).
bool is_too_large(std::string_view text) {
    // Only the magnitude decides overflow against underflow, so the sign is dropped.
    if (text.starts_with('-')) {
        text.remove_prefix(1);
    }
    // `e` is the position of the exponent marker, or the end of the text when there is none. The
    // mantissa before it is split at the point, and its digits are joined without the point.
    const std::size_t e = std::min(text.find_first_of("eE"), text.size());
    const std::string_view mantissa = text.substr(0, e);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    std::string digits(mantissa.substr(0, point));
    if (point < mantissa.size()) {
        digits += mantissa.substr(point + 1);
    }
    const std::size_t first_nonzero = digits.find_first_not_of('0');
    // A mantissa of only zeros is zero, which is never too large.
    if (first_nonzero == std::string::npos) {
        return false;
    }
    // Decimal exponent of the first significant digit.
    long long exponent = static_cast<long long>(point) - 1 - static_cast<long long>(first_nonzero);
    // Worked example: "1.5e400" has point 1 and first_nonzero 0, giving exponent 0, then +400 =
    // 400, so it is too large. "0.001e-400" gives 1-1-3 = -3, then -400 = -403, so it is too
    // small.
    if (e < text.size()) {
        std::size_t i = e + 1;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        long long written = 0;
        for (; i < text.size(); ++i) {
            // The clamp is applied on every digit, so an exponent with thousands of digits stays
            // near 1e10 and cannot overflow long long.
            written = std::min<long long>(written * 10 + (text[i] - '0'), 1'000'000'000);
        }
        exponent += negative ? -written : written;
    }
    // A double only goes out of range at extreme exponents, so a positive decimal exponent here
    // means overflow and anything else means underflow.
    return exponent > 0;
}

}  // namespace

// Builds on the shortest round-trip scientific form from std::to_chars, then moves the point. For
// example, "1.5e+00" gives "1.5", "1e+02" gives "100.0", "2.5e-02" gives "0.025", and "-0e+00"
// gives "-0.0".
std::string format_float(double value) {
    // NaN and the infinities have no digits to place, so they get fixed words before to_chars is
    // called.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // 64 bytes is well above the longest shortest-form scientific double, which is about two dozen
    // characters.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    // The exponent always carries a sign. std::from_chars accepts a leading '-' but not '+', so a
    // '+' is skipped first.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
    std::string out;
    if (mantissa.starts_with('-')) {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    // `before_point` counts the digits that go before the point. When it is 0 or less, zeros are
    // padded after "0."; when it reaches the digit count or more, zeros and ".0" are appended;
    // otherwise the point splits the digits.
    const long long before_point = exponent + 1;
    const auto n = static_cast<long long>(digits.size());
    if (before_point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-before_point), '0') + digits;
    } else if (before_point >= n) {
        out += digits + std::string(static_cast<std::size_t>(before_point - n), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(before_point)) + "." +
               digits.substr(static_cast<std::size_t>(before_point));
    }
    return out;
}

// Integers keep their exact decimal value, as in "integer `-3`". Floats go through format_float,
// so 1.0 reads "floating point `1.0`" and never "1".
std::string describe(const JsonNumber& number) {
    switch (number.kind) {
        case JsonNumber::Kind::Unsigned:
            return "integer `" + std::to_string(number.u) + "`";
        case JsonNumber::Kind::Signed:
            return "integer `" + std::to_string(number.i) + "`";
        case JsonNumber::Kind::Float:
            break;
    }
    return "floating point `" + format_float(number.f) + "`";
}

// Arrays and objects are named only by kind. Strings are written through `quoted` so a control
// character cannot break the message across lines.
std::string describe(const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::Null:
            return "null";
        case JsonValue::Kind::Bool:
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case JsonValue::Kind::Number:
            return describe(value.number);
        case JsonValue::Kind::String:
            return "string " + quoted(value.string);
        case JsonValue::Kind::Array:
            return "sequence";
        case JsonValue::Kind::Object:
            break;
    }
    return "map";
}

// One name is written bare, two are joined with "or", and three or more follow "one of" with
// commas; every name is wrapped in backticks.
std::string expected_one_of(const std::vector<std::string_view>& names) {
    auto ticked = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    if (names.size() == 1) {
        return ticked(names[0]);
    }
    if (names.size() == 2) {
        return ticked(names[0]) + " or " + ticked(names[1]);
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += ticked(names[i]);
    }
    return out;
}

// Consumes white space only. The byte it returns is left in place, and the caller eats it once it
// has decided what to do.
std::optional<char> JsonScanner::peek_after_space() {
    while (index_ < text_.size()) {
        const char c = text_[index_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return c;
        }
        ++index_;
    }
    return std::nullopt;
}

DecodeError JsonScanner::error_at(std::size_t index, std::string_view message) const {
    const std::string_view before = text_.substr(0, index);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto line = 1 + std::count(before.begin(), before.begin() + line_start, '\n');
    return DecodeError{std::string(message) + " at line " + std::to_string(line) + " column " +
                       std::to_string(index - line_start)};
}

// Adding one makes the column 1-based for the byte under the cursor. The clamp means an error at
// the end of the text points just past the last byte.
DecodeError JsonScanner::error_at_peek(std::string_view message) const {
    return error_at(std::min(index_ + 1, text_.size()), message);
}

// `index_` is already past the last byte consumed, so it is that byte's 1-based column.
DecodeError JsonScanner::error_at_last(std::string_view message) const {
    return error_at(index_, message);
}

// The budget starts at 128 and is decremented before the test, so the 128th open bracket fails.
// Callers run this before eating the bracket, so the error points at the bracket.
std::expected<void, DecodeError> JsonScanner::enter() {
    if (--remaining_depth_ == 0) {
        return std::unexpected(error_at_peek("recursion limit exceeded"));
    }
    return {};
}

std::expected<std::uint16_t, DecodeError> JsonScanner::parse_hex4() {
    // With fewer than four bytes left, the cursor jumps to the end and the error is end of text,
    // even when the bytes that remain are not hex.
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return std::unexpected(error_at_last("EOF while parsing a string"));
    }
    std::uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = text_[index_++];
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            return std::unexpected(error_at_last("invalid escape"));
        }
        // Four hex digits of at most 15 each fit exactly in 16 bits, so the running value cannot
        // overflow.
        n = static_cast<std::uint16_t>(n * 16 + digit);
    }
    return n;
}

// Called with the cursor just after a backslash. It appends the decoded character and leaves the
// cursor after the escape.
std::expected<void, DecodeError> JsonScanner::parse_escape(std::string& out) {
    if (index_ == text_.size()) {
        return std::unexpected(error_at_last("EOF while parsing a string"));
    }
    const char c = text_[index_++];
    switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return {};
        case 'b':
            out += '\b';
            return {};
        case 'f':
            out += '\f';
            return {};
        case 'n':
            out += '\n';
            return {};
        case 'r':
            out += '\r';
            return {};
        case 't':
            out += '\t';
            return {};
        case 'u':
            break;
        default:
            return std::unexpected(error_at_last("invalid escape"));
    }
    auto first = parse_hex4();
    if (!first) {
        return std::unexpected(first.error());
    }
    // A trailing surrogate (DC00 to DFFF) cannot start a pair, so it is refused on its own.
    if (*first >= 0xDC00 && *first <= 0xDFFF) {
        return std::unexpected(error_at_last("lone leading surrogate in hex escape"));
    }
    if (*first < 0xD800 || *first > 0xDBFF) {
        append_utf8(out, *first);
        return {};
    }
    for (char expected : {'\\', 'u'}) {
        if (index_ == text_.size()) {
            return std::unexpected(error_at_last("EOF while parsing a string"));
        }
        if (text_[index_++] != expected) {
            return std::unexpected(error_at_last("unexpected end of hex escape"));
        }
    }
    auto second = parse_hex4();
    if (!second) {
        return std::unexpected(second.error());
    }
    if (*second < 0xDC00 || *second > 0xDFFF) {
        return std::unexpected(error_at_last("lone leading surrogate in hex escape"));
    }
    append_utf8(out, 0x10000 + ((static_cast<char32_t>(*first) - 0xD800) << 10) +
                         (static_cast<char32_t>(*second) - 0xDC00));
    return {};
}

std::expected<std::string, DecodeError> JsonScanner::parse_string() {
    std::string out;
    while (true) {
        const std::size_t run_start = index_;
        // Plain bytes are copied in runs until a quote, a backslash or a control byte. The cast
        // keeps bytes at 0x80 and above from reading as negative and being taken for control
        // characters.
        while (index_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) {
                break;
            }
            ++index_;
        }
        out.append(text_.substr(run_start, index_ - run_start));
        if (index_ == text_.size()) {
            return std::unexpected(error_at_last("EOF while parsing a string"));
        }
        const char c = text_[index_++];
        if (c == '"') {
            break;
        }
        if (c == '\\') {
            if (auto r = parse_escape(out); !r) {
                return std::unexpected(r.error());
            }
            continue;
        }
        return std::unexpected(
            error_at_last("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Raw bytes are copied unchecked, so UTF-8 is checked once over the whole result. A bad
    // sequence anywhere is therefore reported after the closing quote.
    if (!base::is_valid_utf8(out)) {
        return std::unexpected(error_at_last("invalid unicode code point"));
    }
    return out;
}

// Requires the cursor on '-' or a digit, which parse_value checks before calling.
std::expected<JsonNumber, DecodeError> JsonScanner::parse_number() {
    const std::size_t start = index_;
    const bool negative = text_[index_] == '-';
    if (negative) {
        ++index_;
    }
    auto peek_digit = [&] { return index_ < text_.size() && is_digit(text_[index_]); };
    if (index_ == text_.size()) {
        return std::unexpected(error_at_last("EOF while parsing a value"));
    }
    const char first = text_[index_++];
    // A leading zero may not be followed by another digit, so "01" fails at the '1'.
    if (first == '0') {
        if (peek_digit()) {
            return std::unexpected(error_at_peek("invalid number"));
        }
    } else if (is_digit(first)) {
        while (peek_digit()) {
            ++index_;
        }
    } else {
        return std::unexpected(error_at_last("invalid number"));
    }
    bool is_float = false;
    // A '.' or an exponent marker must be followed by at least one digit. "1." and "1e+" fail,
    // with end of text reported when nothing follows.
    auto require_digits = [&]() -> std::expected<void, DecodeError> {
        if (!peek_digit()) {
            return std::unexpected(error_at_peek(
                index_ == text_.size() ? "EOF while parsing a value" : "invalid number"));
        }
        while (peek_digit()) {
            ++index_;
        }
        return {};
    };
    if (index_ < text_.size() && text_[index_] == '.') {
        ++index_;
        is_float = true;
        if (auto r = require_digits(); !r) {
            return std::unexpected(r.error());
        }
    }
    if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
        ++index_;
        is_float = true;
        if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) {
            ++index_;
        }
        if (auto r = require_digits(); !r) {
            return std::unexpected(r.error());
        }
    }
    const std::string_view text = text_.substr(start, index_ - start);
    JsonNumber number;
    if (!is_float) {
        const std::string_view digits = text.substr(negative ? 1 : 0);
        std::uint64_t significand = 0;
        // An integer too big for uint64 fails here and falls through to the floating-point path
        // below.
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), significand);
        if (r.ec == std::errc{}) {
            if (!negative) {
                number.kind = JsonNumber::Kind::Unsigned;
                number.u = significand;
                return number;
            }
            // Negative magnitudes from 1 up to 2^63 become Signed through two's-complement
            // negation, so -9223372036854775808 maps to INT64_MIN. Minus zero and larger
            // magnitudes become Float, which keeps -0 as -0.0.
            if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
                number.kind = JsonNumber::Kind::Signed;
                number.i = static_cast<std::int64_t>(~significand + 1);
                return number;
            }
            number.kind = JsonNumber::Kind::Float;
            number.f = -static_cast<double>(significand);
            return number;
        }
    }
    number.kind = JsonNumber::Kind::Float;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), number.f);
    // std::from_chars reports both overflow and underflow as out of range and leaves the value
    // untouched. So overflow is refused, and underflow is set to a zero with the number's sign.
    if (r.ec == std::errc::result_out_of_range) {
        if (is_too_large(text)) {
            return std::unexpected(error_at_last("number out of range"));
        }
        number.f = negative ? -0.0 : 0.0;
    }
    return number;
}

// Compares byte by byte, so "nul" at the end of the text reports end of text, and "nulx" reports
// at the 'x'.
std::expected<void, DecodeError> JsonScanner::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ == text_.size()) {
            return std::unexpected(error_at_last("EOF while parsing a value"));
        }
        if (text_[index_++] != expected) {
            return std::unexpected(error_at_last("expected ident"));
        }
    }
    return {};
}

std::expected<std::string, DecodeError> JsonScanner::read_string(std::string_view expected) {
    const auto next = peek_after_space();
    if (!next) {
        return std::unexpected(error_at_peek("EOF while parsing a value"));
    }
    // A value that is not a string is handed to invalid_type_here, which reads it so the message
    // can say what was found.
    if (*next != '"') {
        return std::unexpected(invalid_type_here(expected));
    }
    eat();
    return parse_string();
}

std::expected<JsonValue, DecodeError> JsonScanner::parse_value() {
    const auto next = peek_after_space();
    if (!next) {
        return std::unexpected(error_at_peek("EOF while parsing a value"));
    }
    JsonValue value;
    switch (*next) {
        case 'n':
            eat();
            if (auto r = parse_ident("ull"); !r) {
                return std::unexpected(r.error());
            }
            return value;
        case 't':
        case 'f': {
            eat();
            const bool truth = *next == 't';
            if (auto r = parse_ident(truth ? "rue" : "alse"); !r) {
                return std::unexpected(r.error());
            }
            value.kind = JsonValue::Kind::Bool;
            value.boolean = truth;
            return value;
        }
        case '"': {
            eat();
            auto text = parse_string();
            if (!text) {
                return std::unexpected(text.error());
            }
            value.kind = JsonValue::Kind::String;
            value.string = std::move(*text);
            return value;
        }
        case '[':
        case '{': {
            // The depth is taken before the bracket is eaten. `leave` runs whether the nested
            // parse succeeded or not.
            if (auto r = enter(); !r) {
                return std::unexpected(r.error());
            }
            eat();
            auto nested = *next == '[' ? parse_array() : parse_object();
            leave();
            return nested;
        }
        default:
            break;
    }
    if (*next == '-' || is_digit(*next)) {
        auto number = parse_number();
        if (!number) {
            return std::unexpected(number.error());
        }
        value.kind = JsonValue::Kind::Number;
        value.number = *number;
        return value;
    }
    return std::unexpected(error_at_peek("expected value"));
}

std::expected<JsonValue, DecodeError> JsonScanner::parse_array() {
    JsonValue value;
    value.kind = JsonValue::Kind::Array;
    bool first = true;
    while (true) {
        // next_element stops before ']' without eating it; end_seq eats it afterwards.
        auto more = next_element(first);
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            break;
        }
        auto item = parse_value();
        if (!item) {
            return std::unexpected(item.error());
        }
        value.items.push_back(std::move(*item));
    }
    if (auto r = end_seq(); !r) {
        return std::unexpected(r.error());
    }
    return value;
}

std::expected<JsonValue, DecodeError> JsonScanner::parse_object() {
    JsonValue value;
    value.kind = JsonValue::Kind::Object;
    // Each key read by read_members arrives here. The colon and value are read, and the member is
    // appended in order, so repeated keys are kept.
    auto read = read_members([&](std::string& key) -> std::expected<void, DecodeError> {
        if (auto r = colon(); !r) {
            return r;
        }
        auto member = parse_value();
        if (!member) {
            return std::unexpected(member.error());
        }
        value.members.emplace_back(std::move(key), std::move(*member));
        return {};
    });
    if (!read) {
        return std::unexpected(read.error());
    }
    return value;
}

DecodeError JsonScanner::invalid_type_here(std::string_view expected) {
    const auto next = peek_after_space();
    std::string found;
    if (!next) {
        return error_at_peek("EOF while parsing a value");
    }
    // A bracket is named without being read, so no depth is spent and a long nested value is not
    // scanned. A scalar is parsed so that its description and the position after it go into the
    // message. A malformed scalar reports its own error instead.
    if (*next == '[') {
        found = "sequence";
    } else if (*next == '{') {
        found = "map";
    } else {
        auto value = parse_value();
        if (!value) {
            return value.error();
        }
        found = describe(*value);
    }
    return error_at_peek("invalid type: " + found + ", expected " + std::string(expected));
}

std::expected<bool, DecodeError> JsonScanner::next_element(bool& first) {
    auto next = peek_after_space();
    if (!next) {
        return std::unexpected(error_at_peek("EOF while parsing a list"));
    }
    if (*next == ']') {
        return false;
    }
    // The first element needs no comma; the header comment explains the `first` flag.
    if (first) {
        first = false;
        return true;
    }
    if (*next != ',') {
        return std::unexpected(error_at_peek("expected `,` or `]`"));
    }
    eat();
    next = peek_after_space();
    if (!next) {
        return std::unexpected(error_at_peek("EOF while parsing a value"));
    }
    // A comma directly followed by ']' is a trailing comma. The cursor stays on the element's
    // first byte.
    if (*next == ']') {
        return std::unexpected(error_at_peek("trailing comma"));
    }
    return true;
}

std::expected<std::optional<std::string>, DecodeError> JsonScanner::next_key(bool& first) {
    auto next = peek_after_space();
    if (!next) {
        return std::unexpected(error_at_peek("EOF while parsing an object"));
    }
    if (*next == '}') {
        return std::nullopt;
    }
    // For the first member no comma is looked for, so "{," falls through to "key must be a
    // string".
    if (first) {
        first = false;
    } else if (*next == ',') {
        eat();
        next = peek_after_space();
    } else {
        return std::unexpected(error_at_peek("expected `,` or `}`"));
    }
    if (!next) {
        return std::unexpected(error_at_peek("EOF while parsing a value"));
    }
    if (*next == '"') {
        eat();
        return parse_string();
    }
    if (*next == '}') {
        return std::unexpected(error_at_peek("trailing comma"));
    }
    return std::unexpected(error_at_peek("key must be a string"));
}

std::expected<void, DecodeError> JsonScanner::colon() {
    const auto next = peek_after_space();
    if (!next) {
        return std::unexpected(error_at_peek("EOF while parsing an object"));
    }
    if (*next != ':') {
        return std::unexpected(error_at_peek("expected `:`"));
    }
    eat();
    return {};
}

std::expected<void, DecodeError> JsonScanner::end_seq() {
    const auto next = peek_after_space();
    if (!next) {
        return std::unexpected(error_at_peek("EOF while parsing a list"));
    }
    if (*next == ']') {
        eat();
        return {};
    }
    // When a record reader stops while elements remain, a comma before ']' is still reported as a
    // trailing comma; anything else is trailing characters.
    if (*next == ',') {
        eat();
        if (peek_after_space() == ']') {
            return std::unexpected(error_at_peek("trailing comma"));
        }
    }
    return std::unexpected(error_at_peek("trailing characters"));
}

std::expected<void, DecodeError> JsonScanner::end_map() {
    const auto next = peek_after_space();
    if (!next) {
        return std::unexpected(error_at_peek("EOF while parsing an object"));
    }
    if (*next == '}') {
        eat();
        return {};
    }
    // The comma is not eaten; it is reported where it stands.
    if (*next == ',') {
        return std::unexpected(error_at_peek("trailing comma"));
    }
    return std::unexpected(error_at_peek("trailing characters"));
}

std::expected<void, DecodeError> JsonScanner::end() {
    // Any byte other than white space after the document is refused.
    if (peek_after_space()) {
        return std::unexpected(error_at_peek("trailing characters"));
    }
    return {};
}

}  // namespace quillo::bridge::detail
