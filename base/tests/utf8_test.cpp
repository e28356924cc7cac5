/*
 * Checks is_valid_utf8, utf8_lossy, decode_utf8_lossy and trim_white_space against fixed byte
 * strings and the results expected from them.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace quillo::base {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    // The replacement counts differ by case. Where a sequence breaks at its second byte, every
    // byte becomes its own U+FFFD. A valid prefix cut short at the end becomes a single U+FFFD. An
    // embedded NUL is valid and kept.
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xE2\x82\xAC rates", true, "\xE2\x82\xAC rates"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"x\xFF.bin", false, "x\xEF\xBF\xBD.bin"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong slash
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},               // cut short: one replacement
        {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
    // Four bytes give two elements, one for each decoded character.
    EXPECT_EQ(decode_utf8_lossy("a\xE2\x82\xAC").size(), 2u);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    // The multibyte white space at both ends is trimmed along with the ASCII spaces, the inner
    // space stays, and text that is all white space trims to empty. The last case shares its first
    // byte with the one before it yet is kept, so whole characters are matched, not lead bytes.
    EXPECT_EQ(trim_white_space(" \t\xE3\x80\x80name\xC2\xA0 \n"), "name");
    EXPECT_EQ(trim_white_space("a b"), "a b");
    EXPECT_EQ(trim_white_space("\xE2\x80\x83"), "");
    EXPECT_EQ(trim_white_space("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

}  // namespace
}  // namespace quillo::base
