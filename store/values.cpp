/*
 * Converts unsigned counts to and from SQLite's signed 64-bit integer columns, failing with a
 * Range error that carries the caller's label when a value does not fit. The optional overloads
 * pass an empty optional straight through and otherwise use the plain ones. The UTF-8 checker and
 * the lossy converter share one sequence decoder, so any string the checker accepts passes through
 * the converter unchanged.
 */
#include "store/values.h"

#include <limits>

namespace quillo::store::detail {

Result<std::int64_t> to_column(std::uint64_t value, const char* label) {
    // Values above 2^63 − 1, for example 2^63, would turn negative in the cast, so they fail
    // instead.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(StoreError::range(label));
    }
    return static_cast<std::int64_t>(value);
}

Result<std::optional<std::int64_t>> to_column(std::optional<std::uint64_t> value,
                                              const char* label) {
    if (!value) {
        return std::optional<std::int64_t>();
    }
    QUILLO_STORE_ASSIGN(const std::int64_t stored, to_column(*value, label));
    return stored;
}

Result<std::uint64_t> from_column(std::int64_t stored, const char* label) {
    // to_column never writes a negative number, so a negative value fails rather than wrapping to
    // a count near 2^64.
    if (stored < 0) {
        return std::unexpected(StoreError::range(label));
    }
    return static_cast<std::uint64_t>(stored);
}

Result<std::optional<std::uint64_t>> from_column(std::optional<std::int64_t> stored,
                                                 const char* label) {
    if (!stored) {
        return std::optional<std::uint64_t>();
    }
    QUILLO_STORE_ASSIGN(const std::uint64_t value, from_column(*stored, label));
    return value;
}

namespace {

// Length of the valid sequence at the start of bytes, or 0 with `consumed` set to the length
// of the maximal invalid prefix that one replacement character stands for.
std::size_t valid_sequence(std::string_view bytes, std::size_t& consumed) {
    // bytes must be non-empty; the first byte is read without a check.
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    consumed = 1;
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        // A raised floor for the second byte of E0 (and F0 below) rejects overlong forms, and F4's
        // lowered ceiling keeps code points at or below U+10FFFF.
        if (b0 == 0xe0)
            low = 0xa0;
        if (b0 == 0xed)
            high = 0x9f;  // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        if (b0 == 0xf0)
            low = 0x90;
        if (b0 == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) {
            return 0;
        }
        const auto b = static_cast<unsigned char>(bytes[i]);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xbf;
        if (b < lo || b > hi) {
            return 0;
        }
        // consumed grows with each accepted continuation byte. For E2 82 41, consumed is 2 when 41
        // fails, so one U+FFFD replaces E2 82 and 41 is read next as ASCII.
        consumed = i + 1;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t consumed = 0;
        const std::size_t n = valid_sequence(bytes, consumed);
        if (n == 0) {
            return false;
        }
        bytes.remove_prefix(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t consumed = 0;
        const std::size_t n = valid_sequence(bytes, consumed);
        if (n == 0) {
            // One invalid byte turns into three output bytes, so the output can outgrow the
            // reserve above.
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(consumed);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    // native() gives the path's bytes with no conversion, so bytes that are not valid UTF-8 become
    // U+FFFD here instead of failing.
    return utf8_lossy(path.native());
}

}  // namespace quillo::store::detail
