/*
 * Tests of the cookie file helpers: cookie_domain turns a host into the file's domain,
 * cookie_file_content turns a Cookie header into the lines of a Netscape cookie file, and
 * write_cookie_file puts that content in a new private file under the tools folder's .tmp, which
 * remove_stale_cookie_files clears of cookie files.
 */
#include "desktop/media/cookie_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test/support/sandbox.h"

namespace quillo::desktop::media {
namespace {

namespace fs = std::filesystem;

TEST(CookieFile, DomainDropsLeadingWebAndMobileLabels) {
    struct Case {
        const char* host;
        const char* domain;
    };
    const Case cases[] = {
        {"example.com", ".example.com"},
        {"www.example.com", ".example.com"},
        {"m.example.com", ".example.com"},
        {"www.www.example.com", ".example.com"},
        {"www.m.example.com", ".example.com"},
        {"m.www.example.com", ".www.example.com"},
        {"m.m.video.example.co.uk", ".video.example.co.uk"},
        // Never down to a bare top-level domain.
        {"www.com", ".www.com"},
        {"www.www.com", ".www.com"},
        {"m.io", ".m.io"},
        {"www.m.io", ".m.io"},
        {"www.example.", ".www.example."},
        {"127.0.0.1", ".127.0.0.1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cookie_domain(c.host), c.domain) << c.host;
    }
}

TEST(CookieFile, ContentHasOneLinePerUsableCookie) {
    const std::string head = "# Netscape HTTP Cookie File\n";
    // Each line is the domain, TRUE, the path /, TRUE, expiry 0, then the cookie's name and value,
    // all separated by tabs.
    const std::string prefix = ".example.com\tTRUE\t/\tTRUE\t0\t";
    struct Case {
        const char* header;
        std::string expected;
    };
    // Parts are split on ';', each part trimmed at both ends and cut at its first '=' only, so '
    // name =  value ' gives 'name ' and '  value' and token keeps 'a=b=='; parts without '=' or
    // with an empty name, and cookies with a tab, CR or LF in them, are left out, while UTF-8
    // bytes pass through.
    const Case cases[] = {
        {"", head},
        {"a=1; b=2", head + prefix + "a\t1\n" + prefix + "b\t2\n"},
        {";;a=1;;  ;b=2;", head + prefix + "a\t1\n" + prefix + "b\t2\n"},
        {"flag; =anonymous; c=3", head + prefix + "c\t3\n"},
        {"token=a=b==", head + prefix + "token\ta=b==\n"},
        {" name =  value ", head + prefix + "name \t  value\n"},
        {"t\tab=1; v=x\ty; ok=1", head + prefix + "ok\t1\n"},
        // A CR would end the line for the tool's reader, so the cookie is left out.
        {"cr=a\rb; n\rame=1; ok=2", head + prefix + "ok\t2\n"},
        {"lf=a\nb; ok=3", head + prefix + "ok\t3\n"},
        {"caf\xc3\xa9=cr\xc3\xa8me", head + prefix + "caf\xc3\xa9\tcr\xc3\xa8me\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cookie_file_content(".example.com", c.header), c.expected) << c.header;
    }
}

TEST(CookieFile, WritesANewPrivateFileEachTime) {
    test::Sandbox box;
    const fs::path tools = box / "tools";
    // The host's port and the path are ignored, so this site gives the domain .example.com seen in
    // the content below.
    auto first = write_cookie_file(tools, "https://www.example.com:8443/watch?v=1", "sid=1; x=2");
    ASSERT_TRUE(first) << first.error();
    auto second = write_cookie_file(tools, "https://m.example.com", "sid=1");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*first, *second);

    const std::string name = first->filename().string();
    EXPECT_EQ(first->parent_path(), tools / ".tmp");
    // The prefix cookies-, 36 characters that make each name new, and .txt.
    ASSERT_EQ(name.size(), std::string("cookies-").size() + 36 + 4);
    EXPECT_TRUE(name.starts_with("cookies-") && name.ends_with(".txt")) << name;
    EXPECT_EQ(box.read_file("tools/.tmp/" + name),
              "# Netscape HTTP Cookie File\n"
              ".example.com\tTRUE\t/\tTRUE\t0\tsid\t1\n"
              ".example.com\tTRUE\t/\tTRUE\t0\tx\t2\n");
    struct stat info {};
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((tools / ".tmp").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder someone widened is narrowed again; one that is a link is refused.
    ASSERT_EQ(::chmod((tools / ".tmp").c_str(), 0777), 0);
    // The folder's mode is set again on each write, not only when the folder is made.
    ASSERT_TRUE(write_cookie_file(tools, "https://example.com", "a=1"));
    ASSERT_EQ(::stat((tools / ".tmp").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const fs::path elsewhere = box / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(box / "linked");
    // A .tmp that is a link to another folder makes the write fail; the check below shows no file
    // reached the link's target.
    fs::create_directory_symlink(elsewhere, box / "linked" / ".tmp");
    EXPECT_FALSE(write_cookie_file(box / "linked", "https://example.com", "a=1"));
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // Leftovers of a crash go; other files stay.
    box.write_file("tools/.tmp/keep.txt", "");
    remove_stale_cookie_files(tools);
    EXPECT_FALSE(fs::exists(*first));
    EXPECT_FALSE(fs::exists(*second));
    EXPECT_TRUE(fs::exists(tools / ".tmp" / "keep.txt"));
}

TEST(CookieFile, ASiteWithoutHostIsRefusedAndWritesNothing) {
    test::Sandbox box;
    // Text with no scheme, an empty text and URLs of schemes that carry no host all give bad site.
    for (const char* site : {"example", "", "mailto:a@example.com", "data:text/plain,x"}) {
        auto written = write_cookie_file(box.path(), site, "a=1");
        ASSERT_FALSE(written) << site;
        EXPECT_EQ(written.error(), "bad site");
    }
    // The site is checked before the .tmp folder is made, so a refusal leaves nothing on disk.
    EXPECT_FALSE(fs::exists(box / ".tmp"));
}

TEST(CookieFile, AFolderThatCannotBeMadeGivesTheSystemText) {
    test::Sandbox box;
    // A file where the tools folder belongs makes the folder's creation fail; the error carries
    // the system's text with its error number.
    box.write_file("tools", "a file in the folder's place");
    auto written = write_cookie_file(box / "tools", "https://example.com", "a=1");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
}

}  // namespace
}  // namespace quillo::desktop::media
