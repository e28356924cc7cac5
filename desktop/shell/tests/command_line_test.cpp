/*
 * Checks the helpers that turn the program's argument list into links to add and into a restart
 * list: which texts count as http links, the exact background switch, and the add dialog's byte
 * and count limits.
 */
#include "desktop/shell/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/commands/downloads.h"

namespace quillo::desktop::shell {
namespace {

TEST(CommandLine, HttpLinks) {
    const struct {
        const char* text;
        bool link;
    } cases[] = {
        {"https://example.com/a.zip", true},
        {"http://example.com", true},
        {"HTTPS://Example.COM/A.zip", true},  // the parser lower-cases the scheme
        {"  https://example.com/padded  ", true},
        {"ftp://example.com/a.zip", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"example.com/a.zip", false},
        {"word", false},
        {"--background", false},
        {"https://", false},
        {"http://exa mple.com/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_http_link(c.text), c.link) << c.text;
    }
}

// After an update the program starts again as a restart: into the tray when this start was,
// and with none of this start's links, which it added already.
TEST(CommandLine, ARestartKeepsOnlyTheBackgroundSwitch) {
    using Args = std::vector<std::string>;
    // Everything but an exact --background is dropped, including the program path and the links.
    EXPECT_EQ(restart_arguments({"/opt/quillo-desktop", "https://a.example/big.iso", "--background",
                                 "word"}),
              Args{"--background"});
    EXPECT_EQ(restart_arguments({"/opt/quillo-desktop", "https://a.example/big.iso"}), Args{});
    EXPECT_EQ(restart_arguments({"/opt/quillo-desktop"}), Args{});
}

TEST(CommandLine, BackgroundSwitchAnywhereExactly) {
    EXPECT_TRUE(started_in_background({"/opt/quillo-desktop", "--background"}));
    // The switch counts even at index 0, unlike links_in_args, which skips the first element.
    EXPECT_TRUE(started_in_background({"--background"}));
    EXPECT_TRUE(started_in_background({"prog", "https://a.example/", "--background"}));
    EXPECT_FALSE(started_in_background({"prog"}));
    // The match is exact and case-sensitive, and a value suffix does not count.
    EXPECT_FALSE(started_in_background({"prog", "--Background"}));
    EXPECT_FALSE(started_in_background({"prog", "--background=1"}));
    EXPECT_FALSE(started_in_background({}));
}

TEST(CommandLine, LinksKeepTheirOrderAndTextAndSkipTheProgramPath) {
    const std::vector<std::string> args = {"https://program.example/path-is-first",
                                           "ftp://example.com/a",
                                           "word",
                                           "HTTPS://Example.com/B.iso",
                                           "--background",
                                           "http://example.com/c"};
    // The first element is skipped even though it is an http link. The rest keep their order and
    // their capitals, and non-links are dropped.
    EXPECT_EQ(links_in_args(args),
              (std::vector<std::string>{"HTTPS://Example.com/B.iso", "http://example.com/c"}));
}

TEST(CommandLine, LinksHeldToTheAddDialogsLimits) {
    std::vector<std::string> args = {"prog"};
    const std::string long_link =
        "https://example.com/" + std::string(commands::max_link_bytes, 'a');
    args.push_back(long_link);
    const std::string longest = "https://example.com/" +
                                std::string(commands::max_link_bytes - 20, 'b');
    ASSERT_EQ(longest.size(), commands::max_link_bytes);
    args.push_back(longest);
    for (std::size_t i = 0; i < commands::max_links_per_add + 5; ++i) {
        args.push_back("https://example.com/" + std::to_string(i));
    }
    const auto links = links_in_args(args);
    // With N as max_links_per_add, longest plus the first N - 1 numbered links make N. The last
    // one kept is therefore number N - 2, and the rest are cut off.
    ASSERT_EQ(links.size(), commands::max_links_per_add);
    EXPECT_EQ(links.front(), longest);
    EXPECT_EQ(links.back(),
              "https://example.com/" + std::to_string(commands::max_links_per_add - 2));
}

}  // namespace
}  // namespace quillo::desktop::shell
