#pragma once
// What the fuzz harnesses accept as a refusal of the record readers: one of the fixed message
// forms, on one line when the input's texts are, with the position suffix where it belongs.

#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace quillo::bridge::fuzz {

// Messages of the scanner that always name a position.
inline constexpr std::array<std::string_view, 20> syntax_messages = {
    "EOF while parsing a value",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

inline constexpr std::array<std::string_view, 7> record_prefixes = {
    "invalid type: ",    "invalid value: ", "unknown variant `", "unknown field `",
    "duplicate field `", "missing field `", "invalid length ",
};

// Strips " at line L column C"; returns whether it was there.
inline bool strip_position(std::string& message) {
    const std::size_t at = message.rfind(" at line ");
    if (at == std::string::npos) {
        return false;
    }
    const std::string_view tail = std::string_view(message).substr(at + 9);
    const std::size_t column = tail.find(" column ");
    if (column == std::string_view::npos || column == 0) {
        return false;
    }
    auto digits = [](std::string_view s) {
        if (s.empty()) {
            return false;
        }
        for (char c : s) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        return true;
    };
    if (!digits(tail.substr(0, column)) || !digits(tail.substr(column + 8))) {
        return false;
    }
    message.resize(at);
    return true;
}

// Whether the message is one of the readers' forms; `always_positioned` for the response
// reader, whose every error names its position.
inline bool is_known_refusal(std::string message, bool always_positioned) {
    const bool positioned = strip_position(message);
    for (std::string_view syntax : syntax_messages) {
        if (message == syntax) {
            return positioned;
        }
    }
    if (always_positioned && !positioned) {
        return false;
    }
    for (std::string_view prefix : record_prefixes) {
        if (message.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace quillo::bridge::fuzz
