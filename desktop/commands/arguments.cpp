/*
 * Reads and checks a command's arguments one key at a time, and turns each missing or wrong key
 * into the framework's rejection text. Every typed read of ArgReader starts with find, which
 * treats an argument value that is not an object as having no members. Required reads reject a
 * missing key through missing_key, while optional reads treat missing and null alike as none. A
 * value of the wrong kind is described by describe_json and type_mismatch and then wrapped by
 * invalid_args.
 */
#include "desktop/commands/arguments.h"

#include "base/utf8.h"

namespace quillo::desktop::commands {

namespace {

// The wording whole_number puts in its reasons; the upper bound is the largest std::uint64_t, 2^64
// - 1.
constexpr std::string_view whole_number_expected = "a whole number from 0 to 18446744073709551615";
// Longer strings are not quoted into a reason: the page shows it, and a reason is one line.
constexpr std::size_t longest_quoted_string = 64;

}  // namespace

std::string describe_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // Size counts bytes, not characters, so a string of exactly 64 bytes is still quoted
            // and one of 65 is not.
            if (text.size() > longest_quoted_string) {
                return "a string";
            }
            // The error_handler_t::replace argument makes dump write bad UTF-8 bytes as U+FFFD
            // instead of throwing, so the reason can always be built; the result carries the JSON
            // quotes and escapes.
            return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        case Json::value_t::array:
            return "a list";
        case Json::value_t::object:
            return "an object";
        default:
            return "a value of another kind";
    }
}

std::string type_mismatch(const Json& found, std::string_view expected) {
    return "invalid type: " + describe_json(found) + ", expected " + std::string(expected);
}

// An unsigned number is taken as it is, and a signed one only when it is zero or more: 5 gives 5
// and -1 gives none. Floats, even 2.0, and strings such as "3" also give none.
std::optional<std::uint64_t> whole_number_of(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0) {
            return static_cast<std::uint64_t>(n);
        }
    }
    return std::nullopt;
}

// Stops at the first non-string: ["a", 1, null] gives 1, and an empty list gives none.
std::optional<std::size_t> first_non_string(const Json& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_string()) {
            return i;
        }
    }
    return std::nullopt;
}

// Returns nullptr both for a missing key and for an args_ that is not an object; the pointer
// refers into args_.
const Json* ArgReader::find(std::string_view key) const {
    if (!args_.is_object()) {
        return nullptr;
    }
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

Rejection ArgReader::invalid_args(std::string_view key, std::string_view reason) const {
    return Rejection{"invalid args `" + std::string(key) + "` for command `" + command_ +
                     "`: " + std::string(reason)};
}

Rejection ArgReader::missing_key(std::string_view key) const {
    return Rejection{"command " + command_ + " missing required key " + std::string(key)};
}

ArgResult<const Json*> ArgReader::member(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) {
        return std::unexpected(missing_key(key));
    }
    return value;
}

ArgResult<std::string> ArgReader::text(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) {
        return std::unexpected(missing_key(key));
    }
    if (!value->is_string()) {
        return std::unexpected(invalid_args(key, type_mismatch(*value, "a string")));
    }
    return value->get<std::string>();
}

// Missing and null both give an empty optional rather than a rejection, unlike text, which rejects
// a missing key.
ArgResult<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>();
    }
    if (!value->is_string()) {
        return std::unexpected(invalid_args(key, type_mismatch(*value, "a string or null")));
    }
    return std::optional<std::string>(value->get<std::string>());
}

ArgResult<std::optional<std::vector<std::string>>> ArgReader::optional_text_list(
    std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) {
        return std::optional<std::vector<std::string>>();
    }
    if (!value->is_array()) {
        return std::unexpected(invalid_args(key, type_mismatch(*value, "a list of strings")));
    }
    // Only the first bad element is reported, with its index: for ids ["a", 2] the reason ends
    // "for `ids[1]`".
    if (auto bad = first_non_string(*value)) {
        return std::unexpected(invalid_args(key, type_mismatch((*value)[*bad], "a string") +
                                                     " for `" + std::string(key) + "[" +
                                                     std::to_string(*bad) + "]`"));
    }
    return std::optional(value->get<std::vector<std::string>>());
}

ArgResult<bool> ArgReader::flag(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) {
        return std::unexpected(missing_key(key));
    }
    if (!value->is_boolean()) {
        return std::unexpected(invalid_args(key, type_mismatch(*value, "true or false")));
    }
    return value->get<bool>();
}

ArgResult<std::uint64_t> ArgReader::whole_number(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) {
        return std::unexpected(missing_key(key));
    }
    if (auto n = whole_number_of(*value)) {
        return *n;
    }
    // A negative integer fails whole_number_of but is still an integer, so it gets "invalid value"
    // instead of "invalid type", e.g. "invalid value: integer `-1`, expected a whole number ...".
    // Floats, strings and other kinds fall through to the type mismatch below.
    if (value->is_number_integer()) {
        return std::unexpected(invalid_args(
            key, "invalid value: " + describe_json(*value) + ", expected " +
                     std::string(whole_number_expected)));
    }
    return std::unexpected(invalid_args(key, type_mismatch(*value, whole_number_expected)));
}

// Unlike the other rejections, this text starts with a capital letter and does not put the name in
// backticks.
Rejection unknown_command(std::string_view name) {
    return Rejection{"Command " + base::utf8_lossy(name) + " not found"};
}

}  // namespace quillo::desktop::commands
