/*
 * Makes, parses and prints 16-byte version-4 UUIDs. random_v4 fills the bytes through fill_random,
 * then overwrites the version and variant bits; parse and to_string map between the bytes and the
 * 36-character text, with hyphens before bytes 4, 6, 8 and 10, at text positions 8, 13, 18 and 23.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/ascii.h"
#include "base/os_error.h"

namespace quillo::base {

void fill_random(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // getrandom can return fewer bytes than asked, so the loop continues from where it
        // stopped; EINTR is retried and any other error aborts.
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "random source failed: %s\n", os_error_text(errno).c_str());
            std::abort();
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

Uuid Uuid::random_v4() {
    Bytes bytes;
    fill_random(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to binary 10.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

namespace {

constexpr bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // 32 hex digits plus 4 hyphens; the hyphen positions are checked in the loop.
    if (text.size() != 36) {
        return std::nullopt;
    }
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_hyphen_position(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_digit_value(text[i]);
        if (v < 0) return std::nullopt;
        // The bytes start zeroed, so OR places each digit: an even nibble fills the high half, the
        // next the low half, as "a1" gives 0xa0 then 0xa1.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
        ++nibble;
    }
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0f]);
    }
    return out;
}

}  // namespace quillo::base
