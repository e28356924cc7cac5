#pragma once
// What one command call answers: its result, its own failure, or a rejection by the command
// framework itself (an unknown name or arguments that cannot be read), which reaches the page
// as plain text without a code.
//
// A result is handed over as JSON text, written in the command's own task: the thread that
// passes it to the page (the window's) only has to wrap it, however long the list.

#include <expected>
#include <string>
#include <variant>

#include "desktop/app/json.h"
#include "desktop/commands/command_error.h"

namespace quillo::desktop::commands {

// One JSON value as text.
struct JsonText {
    std::string text;
    friend bool operator==(const JsonText&, const JsonText&) = default;
};

struct Rejection {
    std::string text;
    friend bool operator==(const Rejection&, const Rejection&) = default;
};

using CommandAnswer = std::variant<JsonText, CommandError, Rejection>;

// What a command that returns nothing answers.
inline JsonText null_answer() {
    return JsonText{"null"};
}

// A command body's outcome.
using CommandResult = std::expected<JsonText, CommandError>;

// The value as text; strings that are not valid UTF-8 have U+FFFD in place of their bad bytes.
[[nodiscard]] JsonText json_text(const Json& value);

[[nodiscard]] CommandAnswer to_answer(CommandResult result);

}  // namespace quillo::desktop::commands
