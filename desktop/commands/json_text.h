#pragma once
// Writes JSON text straight into a string, for the records the page reads in bulk (the
// download list), where building a value tree first cost more than reading the store. Keys come
// out in the order they are written, strings are escaped as desktop::Json writes them, and
// text that is not valid UTF-8 has U+FFFD in place of its bad bytes, so the output always
// parses.
//
// The caller writes a well-formed sequence (a key before every member value, matched begin and
// end); the writer only places the commas.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::desktop::commands {

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& null();
    JsonWriter& boolean(bool value);
    JsonWriter& number(std::uint64_t value);
    JsonWriter& number(std::int64_t value);
    // The number's decimal digits as a JSON string ("123"), for counts the page must read
    // exactly even above 2^53.
    JsonWriter& decimal_string(std::uint64_t value);
    // A value already written as JSON text.
    JsonWriter& raw(std::string_view json);

    JsonWriter& optional_string(std::optional<std::string_view> text) {
        return text ? string(*text) : null();
    }

  private:
    void before_value();

    std::string& out_;
    // One entry per open object or array: whether it has a member yet.
    std::vector<bool> has_member_;
    bool after_key_ = false;
};

}  // namespace quillo::desktop::commands
