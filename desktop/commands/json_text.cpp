/*
 * Streams JSON into the caller's string. Every value-writing call first runs before_value, which
 * places commas using a stack of per-container flags. A value written right after key follows its
 * colon directly. Each begin call pushes a flag and each end call pops it.
 */
#include "desktop/commands/json_text.h"

#include <charconv>

#include "base/json_string.h"

namespace quillo::desktop::commands {

// A value right after a key belongs to that key's member, so it takes no comma and does not count
// as a new member. A value outside any container (empty stack) takes no comma either.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_member_.empty()) {
        if (has_member_.back()) {
            out_ += ',';
        }
        // Marks the open container as having a member, so its next member gets a leading comma.
        has_member_.back() = true;
    }
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    has_member_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    has_member_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    has_member_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    has_member_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    base::append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    base::append_json_string(out_, text);
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t value) {
    before_value();
    // 24 bytes hold the 20 digits of 2^64 - 1, or a sign and the 19 digits of the most negative
    // int64.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
    return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
    before_value();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
    return *this;
}

JsonWriter& JsonWriter::decimal_string(std::uint64_t value) {
    before_value();
    char digits[24];
    digits[0] = '"';
    // The range stops one byte short so the closing quote always fits: one opening quote, at most
    // 20 digits and one closing quote use 22 of the 24 bytes.
    char* end = std::to_chars(digits + 1, digits + sizeof digits - 1, value).ptr;
    *end++ = '"';
    out_.append(digits, end);
    return *this;
}

// The text is appended as given, so it must already be exactly one JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
    before_value();
    out_.append(json);
    return *this;
}

}  // namespace quillo::desktop::commands
