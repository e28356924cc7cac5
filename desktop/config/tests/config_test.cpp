/*
 * Checks the embedded page against what the rest of the program assumes. There must be exactly
 * three files, in document, sheet, script order, each with a charset-bearing MIME type. The
 * document must link both assets and carry only an empty module script, and the built hash must
 * match the script's real SHA-256. The suite also checks the document fallback for unknown paths,
 * the served policy string, and an update key and endpoint the updater accepts.
 */
#include "desktop/config/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <string>

#include "desktop/config/page_files.h"
#include "desktop/updates/minisign.h"

namespace quillo::desktop::config {
namespace {

// OpenSSL's one-shot digest gives 32 bytes, which EVP_EncodeBlock turns into 44 padded Base64
// characters with no line breaks, well inside the 64-byte buffer.
std::string sha256_base64(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    unsigned char text[64] = {};
    int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(written));
}

TEST(PageFiles, TheDocumentItsScriptAndItsSheet) {
    auto files = page_files();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path, "/index.html");
    EXPECT_EQ(files[0].mime_type, "text/html; charset=utf-8");
    EXPECT_TRUE(std::regex_match(std::string(files[1].path),
                                 std::regex(R"(/assets/index-[A-Za-z0-9_-]{8,}\.css)")));
    EXPECT_EQ(files[1].mime_type, "text/css; charset=utf-8");
    EXPECT_TRUE(std::regex_match(std::string(files[2].path),
                                 std::regex(R"(/assets/index-[A-Za-z0-9_-]{8,}\.js)")));
    EXPECT_EQ(files[2].mime_type, "text/javascript; charset=utf-8");

    // The document loads exactly these two and carries no script of its own.
    std::string html(files[0].bytes);
    EXPECT_NE(html.find("src=\"" + std::string(files[2].path) + "\""), std::string::npos);
    EXPECT_NE(html.find("href=\"" + std::string(files[1].path) + "\""), std::string::npos);
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
    std::smatch script;
    // The lazy match ends at the first closing tag; checking the suffix afterwards proves no
    // second script element follows.
    ASSERT_TRUE(std::regex_search(html, script, std::regex(R"(<script([^>]*)>([\s\S]*?)</script>)")));
    EXPECT_NE(script[1].str().find("type=\"module\""), std::string::npos);
    EXPECT_TRUE(script[2].str().empty());
    EXPECT_EQ(std::string(script.suffix()).find("<script"), std::string::npos);

    EXPECT_NE(files[2].bytes.find("__quilloEvent"), std::string_view::npos);
    EXPECT_NE(files[1].bytes.find("--surface"), std::string_view::npos);
}

TEST(PageFiles, TheScriptHashIsTheScriptsOwn) {
    const PageFile& script = page_file_for(page_files()[2].path);
    std::string expected = "'sha256-" + sha256_base64(script.bytes) + "'";
    EXPECT_EQ(script_hash_source(), expected);
    // 53 is one quote, the 7 characters of sha256-, 44 Base64 characters and the closing quote.
    EXPECT_EQ(script_hash_source().size(), 53u);
}

TEST(PageFiles, AnyOtherPathIsAnsweredWithTheDocument) {
    // A directory, a near-miss extension, an extensionless path, a path without the leading slash
    // and the empty string must all fall back.
    for (std::string_view path : {"/", "/index.htm", "/assets/", "/settings", "index.html", ""}) {
        EXPECT_EQ(page_file_for(path).path, "/index.html") << path;
    }
    for (const PageFile& file : page_files()) {
        // Compares addresses: a known path must yield the very entry page_files() holds, not an
        // equal copy.
        EXPECT_EQ(&page_file_for(file.path), &file);
    }
}

TEST(Policy, ServedWithTheScriptHash) {
    EXPECT_EQ(content_security_policy(),
              "default-src 'self'; connect-src 'none'; img-src 'self' data: https:; "
              "style-src 'self'");
    EXPECT_EQ(served_content_security_policy(),
              std::string(content_security_policy()) + "; script-src 'self' " +
                  std::string(script_hash_source()));
}

TEST(Configuration, TheUpdateFeedIsUsable) {
    // The updater reads the key in the form the configuration keeps it.
    EXPECT_EQ(update_public_key.size(), 152u);
    // Length alone is not enough; the updater's own parser must accept the key as stored here.
    EXPECT_TRUE(updates::parse_minisign_key(update_public_key).has_value());
    EXPECT_TRUE(update_endpoint.starts_with("https://"));
    EXPECT_TRUE(update_endpoint.ends_with("/updates/latest.json"));
}

}  // namespace
}  // namespace quillo::desktop::config
