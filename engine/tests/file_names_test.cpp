/*
 * Table tests for turning server-supplied names into local file names. file_name_from_disposition
 * and name_from_url_path only extract a candidate, returning separators, dots and NUL bytes as
 * sent. clean_file_name strips paths, replaces unsafe and invisible characters, guards device
 * names and cuts to max_name_bytes. sanitize_file_name does the per-character replacement alone,
 * and numbered_file_name builds a counted variant.
 */
#include "engine/file_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/utf8.h"

namespace quillo::engine {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += piece;
    }
    return out;
}

// A decodable filename* beats a plain filename in either order. Among several filename* values the
// first decodable one wins, while among plain ones the last wins even when empty. filename* fails
// without its two quote marks or when its bytes are not UTF-8, so latin1, not spelled iso-8859-1,
// reads %E9 as UTF-8 and yields nothing. Under ISO-8859-1, %C3%A9 becomes U+00C3 and U+00A9, four
// UTF-8 bytes.
TEST(FileNameFromDisposition, Table) {
    struct Case {
        std::string header;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {R"(attachment; filename="report.pdf")", "report.pdf"},
        {"attachment; FILENAME=report.pdf", "report.pdf"},
        {R"(attachment; filename="")", std::nullopt},
        {"attachment", std::nullopt},
        {"", std::nullopt},
        {R"(attachment; filename="a.txt"; filename*=UTF-8''%E2%82%AC%20rates.txt)",
         "\xE2\x82\xAC rates.txt"},
        {R"(attachment; filename*=UTF-8''%E2%82%AC%20rates.txt; filename="a.txt")",
         "\xE2\x82\xAC rates.txt"},
        {"attachment; filename*=UTF-8''", ""},
        // A filename* that cannot be decoded gives way to the plain filename, wherever it is.
        {R"(attachment; filename="a.txt"; filename*=UTF-8%E2%82%AC)", "a.txt"},
        {R"(attachment; filename="a.txt"; filename*=UTF-8''%FF)", "a.txt"},
        {R"(attachment; filename*=UTF-8''%FF; filename="a.txt")", "a.txt"},
        {"attachment; filename*=UTF-8''%FF; filename*=UTF-8''b.txt", "b.txt"},
        {"attachment; filename*=UTF-8''%FF", std::nullopt},
        // ISO-8859-1 bytes are code points; other charsets are read as UTF-8.
        {"attachment; filename*=iso-8859-1''caf%E9.txt", "caf\xC3\xA9.txt"},
        {"attachment; filename*=ISO-8859-1'en'%E9t%E9.txt", "\xC3\xA9t\xC3\xA9.txt"},
        {"attachment; filename*=iso-8859-1''%C3%A9", "\xC3\x83\xC2\xA9"},
        {R"(attachment; filename="cafe.txt"; filename*=iso-8859-1''caf%E9.txt)", "caf\xC3\xA9.txt"},
        {"attachment; filename*=latin1''caf%E9.txt", std::nullopt},
        {"attachment; filename*=windows-1252''%E2%82%AC.txt", "\xE2\x82\xAC.txt"},
        {R"(attachment; filename="a;b.txt")", "a"},  // split before quotes are looked at
        {"attachment; filename=first; filename=second", "second"},
        {R"(attachment; filename=first; filename="")", std::nullopt},
        {"attachment; filename*=UTF-8''one; filename*=UTF-8''two", "one"},
        {R"(attachment; filename="a\"b.txt")", R"(a\"b.txt)"},  // no unescaping
        {"attachment; filename=a%20b.txt", "a%20b.txt"},        // no decoding in plain form
        {"attachment; filename*=UTF-8''100%; x=1", "100%"},
        {"attachment;filename =  spaced.txt  ", "spaced.txt"},
        // Hostile names come back as sent; clean_file_name disarms them.
        {R"(attachment; filename="../../x")", "../../x"},
        {"attachment; filename*=UTF-8''%2F..%2Fx", "/../x"},
        {"attachment; filename*=UTF-8''a%00b", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_name_from_disposition(c.header), c.name) << c.header;
    }
}

// The name is the last non-empty segment, decoded only after splitting on '/'. So %2F survives as
// a slash ("/dl/%2F..%2Fsecret" gives "/../secret"), and a backslash is no separator. Non-UTF-8
// bytes become U+FFFD, and a path of only slashes gives nullopt.
TEST(NameFromUrlPath, Table) {
    struct Case {
        std::string path;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"/files/2024/", "2024"},
        {"/a%20b.zip", "a b.zip"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"//", std::nullopt},
        {"/x%FF.bin", "x\xEF\xBF\xBD.bin"},
        {"/dl/%2F..%2Fsecret", "/../secret"},
        {"/a/b%5Cc", "b\\c"},
        {"/%E2%82%AC.txt", "\xE2\x82\xAC.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_from_url_path(c.path), c.name) << c.path;
    }
}

// Only the part after the last '/' or '\' is kept, and an empty result becomes "download".
// Reserved characters, controls and direction marks each become '_', and white space is trimmed at
// both ends while dots are trimmed only at the end. The device check compares the part before the
// first dot, trimmed and case-insensitive, so "Lpt9 .log" and "CON." gain a '_' while COM0, COM10
// and CONSOLE do not.
TEST(CleanFileName, Table) {
    struct Case {
        std::string text;
        std::string clean;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {R"(..\..\evil.exe)", "evil.exe"},
        {"../../x", "x"},
        {"/../x", "x"},
        {"dir/", "download"},
        {"a<b>c?.txt", "a_b_c_.txt"},
        {"a:b|c*\"d\".txt", "a_b_c__d_.txt"},
        {std::string("a\0b", 3), "a_b"},
        {"tab\there", "tab_here"},
        {"\xC2\x85name", "_name"},  // U+0085 is a control character before it is white space
        {"name. . .", "name"},
        {"  name.txt\xE3\x80\x80", "name.txt"},
        {"   ", "download"},
        {"...", "download"},
        {"", "download"},
        {".hidden", ".hidden"},
        {"x\xFF.bin", "x\xEF\xBF\xBD.bin"},
        // Direction and format controls, which would show "invoiceexe.jpg" for an .exe.
        {"invoice\u202Egpj.exe", "invoice_gpj.exe"},
        {"\u202Aa\u202Bb\u202Cc\u202D", "_a_b_c_"},
        {"\u2066a\u2067b\u2068c\u2069.txt", "_a_b_c_.txt"},
        {"a\u200Eb\u200Fc\u061C.txt", "a_b_c_.txt"},
        // Their neighbours stay: the joiner builds emoji, the others are spaces or unassigned.
        {"\U0001F469\u200D\U0001F4BB.png", "\U0001F469\u200D\U0001F4BB.png"},
        {"a\u202Fb\u2065c\u2029d", "a\u202Fb\u2065c\u2029d"},
        // Device names, whatever follows the first dot.
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"Lpt9 .log", "_Lpt9 .log"},
        {"nul.tar.gz", "_nul.tar.gz"},
        {"CON.", "_CON"},
        {"aux", "_aux"},
        {"COM1", "_COM1"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"COM0", "COM0"},
        {"COM10", "COM10"},
        {"LPT0.txt", "LPT0.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_file_name(c.text), c.clean) << c.text;
    }
}

// These rows cut at 200 bytes: 196 "a" plus ".mp4" is exactly 200. An extension of up to 16
// characters, counting its dot, is kept and the stem is cut to fit, while a longer one is dropped
// first. Cuts fall on character boundaries, so "€" stops at 66 copies, 198 bytes, because 67 would
// need 201. A ".tar" before the last extension stays with it: 193 plus ".tar.gz".
TEST(CleanFileName, CutsLongNamesKeepingShortExtensions) {
    struct Case {
        const char* what;
        std::string text;
        std::string clean;
    };
    const std::string long_ascii = repeat("a", 296);
    const Case cases[] = {
        {"300 characters ending in .mp4", long_ascii + ".mp4", repeat("a", 196) + ".mp4"},
        {"extension of 20 characters dropped", repeat("b", 280) + "." + repeat("e", 19),
         repeat("b", 200)},
        {"extension of 16 characters kept", repeat("b", 250) + "." + repeat("e", 15),
         repeat("b", 184) + "." + repeat("e", 15)},
        {"extension of 17 characters dropped", repeat("b", 250) + "." + repeat("e", 16),
         repeat("b", 200)},
        {"no dot", repeat("c", 300), repeat("c", 200)},
        {"leading dot only", "." + repeat("d", 299), "." + repeat("d", 199)},
        {"200 characters stay", repeat("f", 196) + ".mp4", repeat("f", 196) + ".mp4"},
        // 154 characters but 304 bytes: cut on bytes, at a character boundary.
        {"two-byte stem", repeat("\xC3\xA9", 150) + ".txt", repeat("\xC3\xA9", 98) + ".txt"},
        {"three-byte, no dot", repeat("\xE2\x82\xAC", 100), repeat("\xE2\x82\xAC", 66)},
        {"four-byte stem, multi-byte extension",
         repeat("\xF0\x9F\x98\x80", 60) + ".\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
         repeat("\xF0\x9F\x98\x80", 47) + ".\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
        {"200 non-ASCII characters", repeat("\xD0\xB6", 200), repeat("\xD0\xB6", 100)},
        // A tar archive keeps both extensions, so the cut name still says how to unpack it.
        {"tar.gz kept", long_ascii + ".tar.gz", repeat("a", 193) + ".tar.gz"},
        {"tar.zst kept, any case", long_ascii + ".TAR.Zst", repeat("a", 192) + ".TAR.Zst"},
        {"tar.gz on bytes", repeat("\xC3\xA9", 150) + ".tar.gz",
         repeat("\xC3\xA9", 96) + ".tar.gz"},
        {"other second extension cut", long_ascii + ".backup.gz", repeat("a", 197) + ".gz"},
        {"tar without its dot", long_ascii + "tar.gz", repeat("a", 197) + ".gz"},
    };
    for (const auto& c : cases) {
        const std::string clean = clean_file_name(c.text);
        EXPECT_EQ(clean, c.clean) << c.what;
        // Besides the exact text, every output must stay valid UTF-8 and within max_name_bytes.
        EXPECT_TRUE(base::is_valid_utf8(clean)) << c.what;
        EXPECT_LE(clean.size(), max_name_bytes) << c.what;
    }
    // A device name keeps its "_" on top of a cut name.
    EXPECT_EQ(clean_file_name("CON." + repeat("x", 300)), "_CON");
    EXPECT_EQ(clean_file_name("aux.tar." + repeat("x", 300)), "_aux.tar");
}

// Unlike clean_file_name, this neither trims nor strips paths nor falls back to "download". Each
// disallowed character, even a slash, becomes one '_', so four characters give four underscores.
// The control U+009F is replaced, but the no-break space U+00A0 is kept.
TEST(SanitizeFileName, KeepsTheCharacterCount) {
    EXPECT_EQ(sanitize_file_name("a:b|c"), "a_b_c");
    EXPECT_EQ(sanitize_file_name("/\\\x7F\x1F"), "____");
    EXPECT_EQ(sanitize_file_name("\xC2\x9F\xC2\xA0"), "_\xC2\xA0");  // U+009F yes, U+00A0 no
    EXPECT_EQ(sanitize_file_name("\xE2\x82\xAC"), "\xE2\x82\xAC");
    EXPECT_EQ(sanitize_file_name(" lead. "), " lead. ");
    EXPECT_EQ(sanitize_file_name("\u202Eexe.jpg"), "_exe.jpg");
}

// The counter goes before the last dot, so "archive.tar.gz" splits as "archive.tar" and ".gz". A
// leading dot starts no extension, and a trailing dot stays after the counter. 4294967295, the
// largest 32-bit unsigned value, prints in full.
TEST(NumberedFileName, Table) {
    EXPECT_EQ(numbered_file_name("report.pdf", 2), "report (2).pdf");
    EXPECT_EQ(numbered_file_name("archive.tar.gz", 1), "archive.tar (1).gz");
    EXPECT_EQ(numbered_file_name("README", 3), "README (3)");
    EXPECT_EQ(numbered_file_name(".bashrc", 1), ".bashrc (1)");
    EXPECT_EQ(numbered_file_name("a.", 9999), "a (9999).");
    EXPECT_EQ(numbered_file_name("x", 4294967295u), "x (4294967295)");
}

}  // namespace
}  // namespace quillo::engine
