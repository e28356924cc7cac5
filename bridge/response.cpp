/*
 * Builds, writes and reads the bridge's reply record. serialize_response writes each present
 * member in declaration order, and parse_response passes the body to detail::read_document with
 * two readers: read_object matches members by name, read_array takes them by position. Both send
 * each value through read_member, whose case number is the member's index in member_names, so that
 * table, the switch and the struct's member order must change together.
 */
#include "bridge/response.h"

#include <array>
#include <limits>

#include "bridge/json_scanner.h"

namespace quillo::bridge {
namespace {

using detail::JsonNumber;
using detail::JsonScanner;

template <class T>
using Result = std::expected<T, DecodeError>;

// A name's index here is its case in read_member and its slot in the array form.
constexpr std::array<std::string_view, 13> member_names = {
    "v",     "requestId", "ok",    "ids",     "code", "message", "appVersion", "activeDownloads",
    "state", "received",  "total", "workers", "name"};
// Neither required member accepts null in read_member, so a null v or ok is a type error, not an
// absence.
constexpr std::size_t v_member = 0;
constexpr std::size_t ok_member = 2;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a non-negative integer up to max; expected names the target type in the error texts. A '-'
// is let through so the number is parsed and then refused as a value, not as a type. For a u32,
// 4294967296 is Unsigned above max and falls through to "invalid value", while 1.5 is Float and
// gives "invalid type".
Result<std::uint64_t> read_unsigned(JsonScanner& s, std::uint64_t max, std::string_view expected) {
    const auto next = s.peek_after_space();
    if (!next) {
        return std::unexpected(s.error_at_peek("EOF while parsing a value"));
    }
    if (*next != '-' && !is_digit(*next)) {
        return std::unexpected(s.invalid_type_here(expected));
    }
    auto number = s.parse_number();
    if (!number) {
        return std::unexpected(number.error());
    }
    const std::string tail = ", expected " + std::string(expected);
    switch (number->kind) {
        case JsonNumber::Kind::Unsigned:
            if (number->u <= max) {
                return number->u;
            }
            [[fallthrough]];
        case JsonNumber::Kind::Signed:
            return std::unexpected(
                s.error_at_peek("invalid value: " + detail::describe(*number) + tail));
        case JsonNumber::Kind::Float:
            break;
    }
    return std::unexpected(s.error_at_peek("invalid type: " + detail::describe(*number) + tail));
}

// next still holds the first letter after eat, and that letter picks both the letters parse_ident
// must still match and the result.
Result<bool> read_bool(JsonScanner& s) {
    const auto next = s.peek_after_space();
    if (!next) {
        return std::unexpected(s.error_at_peek("EOF while parsing a value"));
    }
    if (*next != 't' && *next != 'f') {
        return std::unexpected(s.invalid_type_here("a boolean"));
    }
    s.eat();
    if (auto r = s.parse_ident(*next == 't' ? "rue" : "alse"); !r) {
        return std::unexpected(r.error());
    }
    return *next == 't';
}

Result<std::string> read_string(JsonScanner& s) {
    return s.read_string("a string");
}

// enter comes before the bracket is eaten and leave after end_seq, so the two bracket exactly this
// array; a non-string element fails in read_string.
Result<std::vector<std::string>> read_string_list(JsonScanner& s) {
    const auto next = s.peek_after_space();
    if (!next) {
        return std::unexpected(s.error_at_peek("EOF while parsing a value"));
    }
    if (*next != '[') {
        return std::unexpected(s.invalid_type_here("a sequence"));
    }
    if (auto r = s.enter(); !r) {
        return std::unexpected(r.error());
    }
    s.eat();
    std::vector<std::string> list;
    bool first = true;
    while (true) {
        auto more = s.next_element(first);
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            break;
        }
        auto text = read_string(s);
        if (!text) {
            return std::unexpected(text.error());
        }
        list.push_back(std::move(*text));
    }
    if (auto r = s.end_seq(); !r) {
        return std::unexpected(r.error());
    }
    s.leave();
    return list;
}

// A member that may be null: null leaves it absent.
template <class T, class Read>
Result<void> read_optional(JsonScanner& s, std::optional<T>& member, Read read) {
    // At end of input peek_after_space has no character, which is not 'n', so read reports the
    // EOF. reset makes null and absence one state, so serialize_response leaves the member out.
    if (s.peek_after_space() == 'n') {
        s.eat();
        member.reset();
        return s.parse_ident("ull");
    }
    auto value = read(s);
    if (!value) {
        return std::unexpected(value.error());
    }
    member = std::move(*value);
    return {};
}

// The scanner is already past the colon. The u32 read is bounded by its own max, so the cast keeps
// every bit, and usize bounds by size_t's max before converting.
Result<void> read_member(JsonScanner& s, Response& r, std::size_t index) {
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    constexpr auto size_max = std::numeric_limits<std::size_t>::max();
    auto u64 = [&](JsonScanner& scanner) { return read_unsigned(scanner, u64_max, "u64"); };
    auto usize = [&](JsonScanner& scanner) -> Result<std::size_t> {
        return read_unsigned(scanner, size_max, "usize");
    };
    switch (index) {
        case 0: {
            auto v = read_unsigned(s, std::numeric_limits<std::uint32_t>::max(), "u32");
            if (!v) {
                return std::unexpected(v.error());
            }
            r.v = static_cast<std::uint32_t>(*v);
            return {};
        }
        case 1:
            return read_optional(s, r.request_id, read_string);
        case 2: {
            auto ok = read_bool(s);
            if (!ok) {
                return std::unexpected(ok.error());
            }
            r.ok = *ok;
            return {};
        }
        case 3:
            return read_optional(s, r.ids, read_string_list);
        case 4:
            return read_optional(s, r.code, read_string);
        case 5:
            return read_optional(s, r.message, read_string);
        case 6:
            return read_optional(s, r.app_version, read_string);
        case 7:
            return read_optional(s, r.active_downloads, usize);
        case 8:
            return read_optional(s, r.state, read_string);
        case 9:
            return read_optional(s, r.received, u64);
        case 10:
            return read_optional(s, r.total, u64);
        case 11:
            return read_optional(s, r.workers, usize);
        // Index 12, name; both callers keep index below member_names.size().
        default:
            return read_optional(s, r.name, read_string);
    }
}

Result<Response> read_object(JsonScanner& s) {
    Response r;
    std::array<bool, member_names.size()> seen{};
    // The callback consumes the colon and the value itself. An unknown key ends with index 13, is
    // not tracked in seen, and its value is parsed and dropped, so unknown members may repeat.
    auto read = s.read_members([&](const std::string& key) -> Result<void> {
        std::size_t index = 0;
        while (index < member_names.size() && member_names[index] != key) {
            ++index;
        }
        // A repeated known member is refused before its colon is read: {"v":1,"v":2} fails at the
        // second "v".
        if (index < member_names.size() && seen[index]) {
            return std::unexpected(s.error_at_peek("duplicate field `" + key + "`"));
        }
        if (auto c = s.colon(); !c) {
            return c;
        }
        if (index == member_names.size()) {
            auto ignored = s.parse_value();
            if (!ignored) {
                return std::unexpected(ignored.error());
            }
            return {};
        }
        seen[index] = true;
        return read_member(s, r, index);
    });
    if (!read) {
        return std::unexpected(read.error());
    }
    // Checked in the order v then ok, so {"ok":true} reports missing field `v`.
    for (std::size_t required : {v_member, ok_member}) {
        if (!seen[required]) {
            return std::unexpected(
                s.error_at_peek("missing field `" + std::string(member_names[required]) + "`"));
        }
    }
    return r;
}

// Each index is read once, so no seen flags are needed, and v and ok are present whenever all 13
// values arrive. A short array is closed and then refused by its length: [1,null,true] runs out at
// index 3, giving "invalid length 3, expected struct Response with 13 elements". After the 13th
// value, end_seq must find the closing bracket.
Result<Response> read_array(JsonScanner& s) {
    Response r;
    bool first = true;
    for (std::size_t index = 0; index < member_names.size(); ++index) {
        auto more = s.next_element(first);
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            if (auto e = s.end_seq(); !e) {
                return std::unexpected(e.error());
            }
            return std::unexpected(s.error_at_peek("invalid length " + std::to_string(index) +
                                                   ", expected struct Response with 13 elements"));
        }
        if (auto m = read_member(s, r, index); !m) {
            return std::unexpected(m.error());
        }
    }
    if (auto e = s.end_seq(); !e) {
        return std::unexpected(e.error());
    }
    return r;
}

// The comma goes before every member but the first, detected as out holding only the opening
// brace, so serialize_response must start with "{" and write v first.
void append_member(std::string& out, std::string_view name) {
    if (out.size() > 1) {
        out += ',';
    }
    out += '"';
    out += name;
    out += "\":";
}

// An absent text is left out, never written as null.
void append_text(std::string& out, std::string_view name, const std::optional<std::string>& text) {
    if (text) {
        append_member(out, name);
        detail::append_json_string(out, *text);
    }
}

template <class T>
void append_number(std::string& out, std::string_view name, const std::optional<T>& number) {
    if (number) {
        append_member(out, name);
        out += std::to_string(*number);
    }
}

}  // namespace

// ids, app_version and every count stay absent, so the written reply has only v, ok, code, message
// and the request id if given.
Response error_response(std::optional<std::string> request_id, std::string code,
                        std::string message) {
    Response r;
    r.v = 1;
    r.request_id = std::move(request_id);
    r.ok = false;
    r.code = std::move(code);
    r.message = std::move(message);
    return r;
}

Response error_response_from_str(std::optional<std::string> request_id, std::string_view code,
                                 std::string_view message) {
    return error_response(std::move(request_id), std::string(code), std::string(message));
}

// ids is set even when empty, so serialize_response writes "ids":[]; other members stay absent
// until the caller sets them.
Response ok_response(std::optional<std::string> request_id, std::vector<std::string> ids) {
    Response r;
    r.v = 1;
    r.request_id = std::move(request_id);
    r.ok = true;
    r.ids = std::move(ids);
    r.app_version = std::string(APP_VERSION);
    return r;
}

// For ok_response("a", {}) this gives {"v":1,"requestId":"a","ok":true,"ids":[],"appVersion":...};
// reserve is only a starting capacity.
std::string serialize_response(const Response& r) {
    std::string out;
    out.reserve(128);
    out += '{';
    append_member(out, "v");
    out += std::to_string(r.v);
    append_text(out, "requestId", r.request_id);
    append_member(out, "ok");
    out += r.ok ? "true" : "false";
    if (r.ids) {
        append_member(out, "ids");
        out += '[';
        for (std::size_t i = 0; i < r.ids->size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            detail::append_json_string(out, (*r.ids)[i]);
        }
        out += ']';
    }
    append_text(out, "code", r.code);
    append_text(out, "message", r.message);
    append_text(out, "appVersion", r.app_version);
    append_number(out, "activeDownloads", r.active_downloads);
    append_text(out, "state", r.state);
    append_number(out, "received", r.received);
    append_number(out, "total", r.total);
    append_number(out, "workers", r.workers);
    append_text(out, "name", r.name);
    out += '}';
    return out;
}

// The type name goes into read_document's messages; which of the two readers runs is decided
// inside it.
std::expected<Response, DecodeError> parse_response(std::string_view body) {
    return detail::read_document<Response>(body, "struct Response", read_object, read_array);
}

}  // namespace quillo::bridge
