/*
 * Checks, decodes and re-encodes UTF-8 through one shared decoder, decode_one, which each public
 * function calls to step over one sequence at a time. is_valid_utf8 stops at the first ill-formed
 * result, decode_utf8_lossy keeps every result's value, and trim_white_space tests decoded values
 * from either end. encode_utf8 turns values above U+10FFFF and surrogates into U+FFFD before
 * append_utf8 writes them, so utf8_lossy's round trip gives well-formed bytes.
 */
#include "base/utf8.h"

#include <cstdint>

namespace quillo::base {
namespace {

// length is the number of bytes consumed and is at least 1 on every path, so callers that remove
// it from the front always advance.
struct Decoded {
    char32_t value;  // replacement_character when the sequence is ill-formed
    std::size_t length;
    bool valid;
};

// Decodes the sequence at the front of bytes (which is not empty). An ill-formed sequence is
// consumed up to, not including, the first byte that cannot continue it (the "maximal subpart").
Decoded decode_one(std::string_view bytes) {
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    std::size_t need = 0;
    char32_t value = 0;
    // These bounds apply to the first continuation byte only and are reset to 80..BF after it; for
    // example E0 80 80 fails at i = 1 because 80 is below A0, giving one U+FFFD of length 1.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) {
            low = 0xA0;  // no overlong forms
        } else if (b0 == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) {
            low = 0x90;
        } else if (b0 == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        // Bytes 80..C1 and F5..FF cannot begin a well-formed sequence (C0 and C1 could only start
        // overlong forms), so each is consumed alone as one U+FFFD.
        return {replacement_character, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (i >= bytes.size()) {
            // A truncated sequence consumes what is there: E2 82 at the end gives length 2 and one
            // U+FFFD.
            return {replacement_character, i, false};
        }
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < low || b > high) {
            return {replacement_character, i, false};
        }
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (b & 0x3F);
    }
    return {value, i, true};
}

// Expects a scalar value at most U+10FFFF; encode_utf8 replaces anything else before calling.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Decoded d = decode_one(bytes);
        if (!d.valid) {
            return false;
        }
        bytes.remove_prefix(d.length);
    }
    return true;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
    std::u32string out;
    // One code point never comes from fewer than one byte, so the input size bounds the output
    // size.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Decoded d = decode_one(bytes);
        out.push_back(d.value);
        bytes.remove_prefix(d.length);
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    // A lower bound only: characters at or above U+0080 need two to four bytes, and the string
    // grows past it.
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = replacement_character;
        }
        append_utf8(out, c);
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    return encode_utf8(decode_utf8_lossy(bytes));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view utf8) {
    while (!utf8.empty()) {
        const Decoded d = decode_one(utf8);
        if (!is_white_space(d.value)) {
            break;
        }
        utf8.remove_prefix(d.length);
    }
    // Scan back to the start of the last character: continuation bytes are 10xxxxxx.
    while (!utf8.empty()) {
        std::size_t start = utf8.size() - 1;
        while (start > 0 && (static_cast<std::uint8_t>(utf8[start]) & 0xC0) == 0x80) {
            --start;
        }
        // For text ending in 61 C2 A0, start moves from 2 to 1 past the continuation byte, decodes
        // U+00A0 (white space), and removes those two bytes.
        const Decoded d = decode_one(utf8.substr(start));
        if (!is_white_space(d.value)) {
            break;
        }
        utf8.remove_suffix(utf8.size() - start);
    }
    return utf8;
}

}  // namespace quillo::base
