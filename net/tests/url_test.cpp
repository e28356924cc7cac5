#include "net/url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quillo::net {
namespace {

using namespace std::string_literals;

struct ParseCase {
    std::string input;
    std::string href;    // expected serialization, or empty when parsing must fail
    std::string origin;  // expected origin text (when it parses)
    std::string error;   // expected parser text (when it fails)
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.input;
}

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, SerializesOrFailsWithTheParserText) {
    const ParseCase& c = GetParam();
    auto url = Url::parse(c.input);
    if (c.href.empty()) {
        ASSERT_FALSE(url.has_value()) << url->str();
        EXPECT_EQ(url_error_text(url.error()), c.error);
    } else {
        ASSERT_TRUE(url.has_value()) << url_error_text(url.error());
        EXPECT_EQ(url->str(), c.href);
        EXPECT_EQ(url->origin(), c.origin);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlParse,
    ::testing::Values(
        // Case, default ports and the origin text.
        ParseCase{"HTTPS://Example.COM:443/a/B?x=1#f", "https://example.com/a/B?x=1#f",
                  "https://example.com", ""},
        ParseCase{"https://example.com/", "https://example.com/", "https://example.com", ""},
        ParseCase{"http://example.com:8080/x", "http://example.com:8080/x",
                  "http://example.com:8080", ""},
        ParseCase{"http://example.com:80", "http://example.com/", "http://example.com", ""},
        ParseCase{"https://example.com:80/", "https://example.com:80/", "https://example.com:80",
                  ""},
        ParseCase{"http://example.com:/p", "http://example.com/p", "http://example.com", ""},
        ParseCase{"ftp://files.example:21/a", "ftp://files.example/a", "ftp://files.example", ""},
        // Blanks and controls around the link, tabs and newlines inside it.
        ParseCase{"  https://exa\tmple.com/a\nb  ", "https://example.com/ab", "https://example.com",
                  ""},
        // User info is kept apart from the host and left out of the origin.
        ParseCase{"https://user:p%40ss@host.example/f", "https://user:p%40ss@host.example/f",
                  "https://host.example", ""},
        ParseCase{"https://us er@host.example/", "https://us%20er@host.example/",
                  "https://host.example", ""},
        // International names become punycode.
        ParseCase{"https://B\xC3\xBC"
                  "cher.example/",
                  "https://xn--bcher-kva.example/", "https://xn--bcher-kva.example", ""},
        ParseCase{"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/",
                  "https://xn--bcher-kva.example", ""},
        ParseCase{"http://fa\xC3\x9F"
                  ".de/",
                  "http://xn--fa-hia.de/", "http://xn--fa-hia.de", ""},
        ParseCase{"http://\xE2\x98\x95.example/", "http://xn--53h.example/",
                  "http://xn--53h.example", ""},
        ParseCase{"http://example\xE3\x80\x82"
                  "com/",
                  "http://example.com/", "http://example.com", ""},
        // Addresses.
        ParseCase{"http://[2001:DB8:0:0:0:0:0:1]:8080/", "http://[2001:db8::1]:8080/",
                  "http://[2001:db8::1]:8080", ""},
        ParseCase{"http://[::1]/", "http://[::1]/", "http://[::1]", ""},
        ParseCase{"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]", ""},
        ParseCase{"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1", ""},
        ParseCase{"http://127.0.0.1:3000/", "http://127.0.0.1:3000/", "http://127.0.0.1:3000", ""},
        // Paths: dot segments, backslashes, percent-encoding.
        ParseCase{"http://h/a/./b/../c/%2e%2E/d", "http://h/a/d", "http://h", ""},
        ParseCase{"http://h/a/..", "http://h/", "http://h", ""},
        ParseCase{"http:\\\\h\\a\\b", "http://h/a/b", "http://h", ""},
        ParseCase{"http://h/a b/\xC3\xA9?q=a b'#f g", "http://h/a%20b/%C3%A9?q=a%20b%27#f%20g",
                  "http://h", ""},
        ParseCase{"http://h/%7Efile", "http://h/%7Efile", "http://h", ""},
        ParseCase{"http://h", "http://h/", "http://h", ""},
        ParseCase{"http:h/p", "http://h/p", "http://h", ""},
        // Other schemes parse far enough to be refused by name.
        ParseCase{"mailto:someone@example.com", "mailto:someone@example.com", "null", ""},
        ParseCase{"ftp://example.com/file", "ftp://example.com/file", "ftp://example.com", ""},
        // Failures.
        ParseCase{"", "", "", "relative URL without a base"},
        ParseCase{"example.com/file.zip", "", "", "relative URL without a base"},
        ParseCase{"/file.zip", "", "", "relative URL without a base"},
        ParseCase{"http://", "", "", "empty host"}, ParseCase{"https://?q", "", "", "empty host"},
        ParseCase{"https:///path", "https://path/", "https://path", ""},
        ParseCase{"http://user@/", "", "", "empty host"},
        ParseCase{"http://:80/", "", "", "empty host"},
        ParseCase{"http://h:99999/", "", "", "invalid port number"},
        ParseCase{"http://h:8o/", "", "", "invalid port number"},
        ParseCase{"http://h:1:2/", "", "", "invalid port number"},
        ParseCase{"http://1.2.3.256/", "", "", "invalid IPv4 address"},
        ParseCase{"http://1.2.3.4.5/", "", "", "invalid IPv4 address"},
        ParseCase{"http://example.0x/", "", "", "invalid IPv4 address"},
        ParseCase{"http://[1::2::3]/", "", "", "invalid IPv6 address"},
        ParseCase{"http://[::1/", "", "", "invalid IPv6 address"},
        ParseCase{"http://[fe80::1%25eth0]/", "", "", "invalid IPv6 address"},
        ParseCase{"http://exa mple.com/", "", "", "invalid domain character"},
        ParseCase{"http://a<b/", "", "", "invalid domain character"},
        ParseCase{"http://ex%25ample/", "", "", "invalid domain character"},
        // A NUL would cut an international host short: this is not bank.example.
        ParseCase{"https://bank.example%00\xC3\xA9.attacker.example/login", "", "",
                  "invalid domain character"},
        ParseCase{"https://bank.example\0\xC3\xA9.attacker.example/login"s, "", "",
                  "invalid domain character"},
        ParseCase{"http://xn--a.example/", "", "", "invalid international domain name"},
        ParseCase{"http://\xFF\xFE.example/", "", "", "invalid international domain name"}));

struct JoinCase {
    std::string base;
    std::string reference;
    std::string href;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.base << " + " << c.reference;
}

class UrlJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(UrlJoin, ResolvesAgainstTheBase) {
    const JoinCase& c = GetParam();
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base.has_value());
    auto joined = base->join(c.reference);
    ASSERT_TRUE(joined.has_value()) << url_error_text(joined.error());
    EXPECT_EQ(joined->str(), c.href);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlJoin,
    ::testing::Values(JoinCase{"http://h:81/a/b?q#f", "c", "http://h:81/a/c"},
                      JoinCase{"http://h/a/b", "../c/./d", "http://h/c/d"},
                      JoinCase{"http://h/a/b", "/x?y", "http://h/x?y"},
                      JoinCase{"http://h/a/b?q", "?r", "http://h/a/b?r"},
                      JoinCase{"http://h/a/b?q#f", "#g", "http://h/a/b?q#g"},
                      JoinCase{"http://h/a/b?q#f", "", "http://h/a/b?q"},
                      JoinCase{"https://h/a", "//other.example/p", "https://other.example/p"},
                      JoinCase{"https://u:p@h/a", "b", "https://u:p@h/b"},
                      JoinCase{"https://h/a", "http://other/p", "http://other/p"},
                      JoinCase{"https://h/a/b", "https:c", "https://h/a/c"},
                      JoinCase{"https://h/a", "\\\\other\\p", "https://other/p"},
                      // The base's own scheme with one slash keeps the base's host; two
                      // slashes name another host.
                      JoinCase{"http://a.example/dir/page", "http:/x/y", "http://a.example/x/y"},
                      JoinCase{"http://a.example/dir/page", "http:\\x/y", "http://a.example/x/y"},
                      JoinCase{"http://a.example/dir/page", "HTTP:/x", "http://a.example/x"},
                      JoinCase{"http://a.example/dir/page", "http://x/y", "http://x/y"},
                      JoinCase{"http://a.example/dir/page", "http:\\\\x\\y", "http://x/y"}));

TEST(Url, RelativeReferenceAgainstAnOpaqueBaseFails) {
    auto base = Url::parse("mailto:x@example.com");
    ASSERT_TRUE(base.has_value());
    auto joined = base->join("other");
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(url_error_text(joined.error()), "relative URL with a cannot-be-a-base base");
}

TEST(Url, PartsAndStrippedCopy) {
    auto url = Url::parse("https://u:p@Host.example:8443/dir/f.zip?k=v#top");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->username(), "u");
    EXPECT_EQ(url->password(), "p");
    EXPECT_EQ(url->host(), "host.example");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->port_or_default(), 8443);
    EXPECT_EQ(url->path(), "/dir/f.zip");
    EXPECT_EQ(url->query(), "k=v");
    EXPECT_EQ(url->fragment(), "top");
    EXPECT_EQ(url->without_credentials_query_fragment().str(),
              "https://host.example:8443/dir/f.zip");
    EXPECT_EQ(Url::parse("https://h/")->port_or_default(), 443);
}

}  // namespace
}  // namespace quillo::net
