#pragma once
// Taking a command's arguments from the one JSON object of its call, by key and by type.
//
// Each read either gives the value or the framework's rejection text for that key; a command
// reads its keys in its own fixed order and stops at the first rejection, so the page learns
// about the first key that is wrong and the body never runs with a half-read call. Members the
// command does not read are ignored.
//
// Texts:
//   missing key:  "command <name> missing required key <key>"
//   wrong value:  "invalid args `<key>` for command `<name>`: <reason>"

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/json.h"
#include "desktop/commands/answer.h"

namespace quillo::desktop::commands {

template <class T>
using ArgResult = std::expected<T, Rejection>;

// Why one JSON value is not of the wanted form: the reader's reason, e.g. "invalid type:
// integer `3`, expected a string".
std::string type_mismatch(const Json& found, std::string_view expected);
// The found value as the reasons describe it: "null", "boolean `true`", "integer `-1`",
// "floating point `2.5`", "string \"x\"", "a list", "an object".
std::string describe_json(const Json& value);

// Reads the page's value of one JSON value: a whole number from 0 to 2^64 - 1, written as an
// integer (not a fraction, not negative, not text).
std::optional<std::uint64_t> whole_number_of(const Json& value);

// The place of the first member of a JSON list that is not a string; none when all are.
std::optional<std::size_t> first_non_string(const Json& list);

class ArgReader {
  public:
    // `args` should be an object; any other value counts as one without members. `caller` and
    // `stop` are the framework's, never read from the object: the window that made the call,
    // and what ends a long call's waits.
    ArgReader(std::string_view command, const Json& args, std::string_view caller = {},
              std::stop_token stop = {})
        : command_(command), args_(args), caller_(caller), stop_(std::move(stop)) {}

    std::string_view command() const { return command_; }
    std::string_view caller() const { return caller_; }
    std::stop_token stop() const { return stop_; }

    // A string, taken unchanged and untrimmed.
    [[nodiscard]] ArgResult<std::string> text(std::string_view key) const;
    // Missing or null: none; a string: its content.
    [[nodiscard]] ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
    // Missing or null: none; a list of strings: its strings, untrimmed, in order.
    [[nodiscard]] ArgResult<std::optional<std::vector<std::string>>> optional_text_list(
        std::string_view key) const;
    // true or false.
    [[nodiscard]] ArgResult<bool> flag(std::string_view key) const;
    // See whole_number_of.
    [[nodiscard]] ArgResult<std::uint64_t> whole_number(std::string_view key) const;
    // The member itself, for records with readers of their own; missing is rejected.
    [[nodiscard]] ArgResult<const Json*> member(std::string_view key) const;

    // The rejection of `key` with the reader's reason.
    [[nodiscard]] Rejection invalid_args(std::string_view key, std::string_view reason) const;
    [[nodiscard]] Rejection missing_key(std::string_view key) const;

  private:
    const Json* find(std::string_view key) const;

    std::string command_;
    const Json& args_;
    std::string caller_;
    std::stop_token stop_;
};

// The framework's text for a name that matches no command.
[[nodiscard]] Rejection unknown_command(std::string_view name);

}  // namespace quillo::desktop::commands
