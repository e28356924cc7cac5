/*
 * Checks the text builders for desktop entries. It covers how quote_exec_argument escapes an
 * argument and the exact autostart and menu entries for a path with spaces and a percent sign. It
 * also checks that both builders refuse paths that are relative or not UTF-8.
 */
#include "platform/desktop_entry.h"

#include <gtest/gtest.h>

namespace quillo::platform {
namespace {

TEST(DesktopEntry, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
    struct Case {
        const char* argument;
        const char* written;
    };
    // Each argument is wrapped in double quotes and each % is doubled. Double quote, dollar,
    // backtick and backslash get a backslash, which is itself doubled, so a lone backslash becomes
    // four. Other shell characters, control characters and non-ASCII letters pass through
    // unchanged.
    const Case cases[] = {
        {"/usr/bin/quillo", R"("/usr/bin/quillo")"},
        {"/opt/My Apps/q", R"("/opt/My Apps/q")"},
        {"/opt/100%/q", R"("/opt/100%%/q")"},
        {"/opt/%f/q", R"("/opt/%%f/q")"},
        {"/opt/say \"hi\"/q", R"("/opt/say \\"hi\\"/q")"},
        {"/opt/$HOME/`id`/q", R"("/opt/\\$HOME/\\`id\\`/q")"},
        {"/opt/back\\slash/q", R"("/opt/back\\\\slash/q")"},
        {"/opt/semi;amp&pipe|'single'/q", R"("/opt/semi;amp&pipe|'single'/q")"},
        {"/opt/tab\tnew\nline\rq", R"("/opt/tab\tnew\nline\rq")"},
        {"/opt/Téléchargements/q", R"("/opt/Téléchargements/q")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_exec_argument(c.argument), c.written) << c.argument;
    }
}

TEST(DesktopEntry, AutostartEntryStartsTheProgramInTheBackgroundUnderItsIcon) {
    // The autostart Exec line adds --background after the quoted program.
    EXPECT_EQ(autostart_entry_text("/home/ann/my apps/100% quillo/quillo-desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Brastow Downloader\n"
              "Icon=app.quillo.desktop\n"
              "Exec=\"/home/ann/my apps/100%% quillo/quillo-desktop\" --background\n");
}

TEST(DesktopEntry, MenuEntryTakesLinksAndNamesTheWindowClass) {
    // The menu Exec line ends in %U, a field code left undoubled, unlike the % inside the path.
    EXPECT_EQ(menu_entry_text("/home/ann/my apps/100% quillo/quillo-desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Brastow Downloader\n"
              "Icon=app.quillo.desktop\n"
              "Exec=\"/home/ann/my apps/100%% quillo/quillo-desktop\" %U\n"
              "Comment=Brastow Downloader download manager\n"
              "Terminal=false\n"
              "Categories=Network;FileTransfer;\n"
              "StartupWMClass=quillo-desktop\n");
}

TEST(DesktopEntry, EntriesRefuseProgramPathsTheyCannotHold) {
    // Both builders share one signature, so one loop runs each on a relative path and on a path
    // with an invalid byte.
    for (const auto& entry : {autostart_entry_text, menu_entry_text}) {
        EXPECT_FALSE(entry("quillo-desktop"));
        auto not_text = entry("/opt/\xff/quillo-desktop");
        ASSERT_FALSE(not_text);
        EXPECT_NE(not_text.error().find("not UTF-8"), std::string::npos) << not_text.error();
    }
}

}  // namespace
}  // namespace quillo::platform
