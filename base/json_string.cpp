/*
 * append_json_string writes the opening quote, then escapes the text, then writes the closing
 * quote. An all-ASCII or valid UTF-8 text is escaped as given; any other text goes through
 * utf8_lossy first. append_escaped copies each run of plain bytes with one append and writes an
 * escape for each quote, backslash or control byte.
 */
#include "base/json_string.h"

#include <algorithm>

#include "base/utf8.h"

namespace quillo::base {

namespace {

// Copies the runs between escapes whole: most texts have no escape at all.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up and DEL (0x7F) pass unescaped, since the text is valid UTF-8 by then.
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // The plain run before this byte is flushed, and the next run starts just past it.
        out.append(text.substr(plain_from, i - plain_from));
        plain_from = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0f];
                break;
        }
    }
    // Writes the tail after the last escape; a text with no escape is copied here in one append.
    out.append(text.substr(plain_from));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    // Only a text with a byte above ASCII needs the UTF-8 check.
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The || short-circuits, so the UTF-8 check runs only when a byte is at or above 0x80.
    if (ascii || is_valid_utf8(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, utf8_lossy(text));
    }
    out += '"';
}

}  // namespace quillo::base
