#pragma once
// UTF-8 text as the rest of the program needs it: checking, decoding with replacement of broken
// sequences, and Unicode white space. Counting "characters" means Unicode scalar values.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillo::base {

inline constexpr char32_t replacement_character = U'\uFFFD';

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes the bytes; each maximal ill-formed subsequence becomes one U+FFFD.
[[nodiscard]] std::u32string decode_utf8_lossy(std::string_view bytes);
[[nodiscard]] std::string encode_utf8(std::u32string_view text);
// The bytes with each ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);
// The text without Unicode white space at either end; the text must be valid UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view utf8);

}  // namespace quillo::base
