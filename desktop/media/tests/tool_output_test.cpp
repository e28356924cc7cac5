/*
 * Tests that LineReader cuts a byte stream into lines however the stream is split into pieces,
 * that it caps overlong lines, and that it stops at bytes that are not UTF-8.
 */
#include "desktop/media/tool_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::desktop::media {
namespace {

constexpr std::size_t cap = LineReader::max_line_bytes;

// The lines a reader hands on for a stream that arrives in the given pieces.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    LineReader reader([&](std::string_view line) { lines.emplace_back(line); });
    for (const std::string& piece : pieces) {
        reader.feed(piece);
    }
    // finish hands on a last line that has no line end; without it the tail "c" in the first case
    // would never arrive.
    reader.finish();
    return lines;
}

// The same bytes in pieces of `size`.
std::vector<std::string> in_pieces(const std::string& bytes, std::size_t size) {
    std::vector<std::string> pieces;
    // The last piece is shorter when the size does not divide the length.
    for (std::size_t at = 0; at < bytes.size(); at += size) {
        pieces.push_back(bytes.substr(at, size));
    }
    return pieces;
}

TEST(LineReader, CutsLinesWhereverThePiecesEnd) {
    const std::string e_acute = "\u00E9";  // two bytes
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> expected;
    };
    // The cap keeps the first max_line_bytes bytes of a long line and drops the rest up to its
    // line end. A character that would cross the cap is dropped whole, so cap-1 bytes followed by
    // a two-byte character give cap-1 bytes. A CR is part of a line only when no LF follows it.
    const Case cases[] = {
        {"line ends LF and CR LF; the tail is a line", {"a\nb\r\nc"}, {"a", "b", "c"}},
        {"a line across pieces, the CR LF split", {"BRL 1", "0 20\r", "\nBR", "L 30 40\n"},
         {"BRL 10 20", "BRL 30 40"}},
        {"empty lines stay; a last CR without LF is part of the line", {"\n\nx\r"},
         {"", "", "x\r"}},
        {"an overlong line keeps its start, and the next line is whole",
         {std::string(cap + 10, 'a') + "\nnext\n"}, {std::string(cap, 'a'), "next"}},
        {"an overlong line in small pieces, without a line end",
         in_pieces(std::string(cap * 2, 'b'), 8192), {std::string(cap, 'b')}},
        {"the cap never splits a character",
         {std::string(cap - 1, 'c') + e_acute + "\n"}, {std::string(cap - 1, 'c')}},
        {"a line of exactly the cap keeps its CR LF off", {std::string(cap, 'd') + "\r\n"},
         {std::string(cap, 'd')}},
        {"not UTF-8: that line and everything after it dropped", {"ok\n\xFF\nlater\n"}, {"ok"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lines_of(c.pieces), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace quillo::desktop::media
