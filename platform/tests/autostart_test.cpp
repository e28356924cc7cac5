#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test/support/sandbox.h"

namespace quillo::platform {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
    struct Case {
        const char* argument;
        const char* written;
    };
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

TEST(Autostart, EntryStartsTheProgramInTheBackgroundUnderItsIcon) {
    EXPECT_EQ(autostart_entry_text("/home/ann/my apps/100% quillo/quillo-desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Brastow Downloader\n"
              "Icon=app.quillo.desktop\n"
              "Exec=\"/home/ann/my apps/100%% quillo/quillo-desktop\" --background\n");
}

TEST(Autostart, MenuEntryTakesLinksAndNamesTheWindowClass) {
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

TEST(Autostart, EntriesRefuseProgramPathsTheyCannotHold) {
    for (const auto& entry : {autostart_entry_text, menu_entry_text}) {
        EXPECT_FALSE(entry("quillo-desktop"));
        auto not_text = entry("/opt/\xff/quillo-desktop");
        ASSERT_FALSE(not_text);
        EXPECT_NE(not_text.error().find("not UTF-8"), std::string::npos) << not_text.error();
    }
}

class XdgAutostartTest : public ::testing::Test {
  protected:
    fs::path config() const { return box_ / "config"; }
    fs::path entry() const { return config() / "autostart" / "app.quillo.desktop.desktop"; }
    fs::path program() const { return box_ / "my apps" / "quillo-desktop"; }

    std::vector<std::string> autostart_folder() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(config() / "autostart")) {
            names.push_back(item.path().filename().string());
        }
        return names;
    }

    test::Sandbox box_;
    XdgAutostart autostart_{config(), program()};
};

TEST_F(XdgAutostartTest, EnableDisableEnable) {
    ASSERT_EQ(autostart_.entry_path(), entry());
    EXPECT_EQ(autostart_.is_enabled(), false);
    // Off when nothing was ever there.
    EXPECT_TRUE(autostart_.set_enabled(false));

    ASSERT_TRUE(autostart_.set_enabled(true));
    EXPECT_EQ(autostart_.is_enabled(), true);
    EXPECT_EQ(box_.read_file("config/autostart/app.quillo.desktop.desktop"),
              *autostart_entry_text(program()));
    EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    ASSERT_TRUE(autostart_.set_enabled(true));

    ASSERT_TRUE(autostart_.set_enabled(false));
    EXPECT_EQ(autostart_.is_enabled(), false);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(autostart_.set_enabled(false));

    ASSERT_TRUE(autostart_.set_enabled(true));
    EXPECT_EQ(autostart_.is_enabled(), true);
    // No private names left behind by the writes.
    EXPECT_EQ(autostart_folder(), std::vector<std::string>{"app.quillo.desktop.desktop"});
}

TEST_F(XdgAutostartTest, EnableReplacesAnEntryThatIsNotOurs) {
    box_.write_file("config/autostart/app.quillo.desktop.desktop",
                    "[Desktop Entry]\nExec=/old/place/quillo-desktop\n");
    ASSERT_TRUE(autostart_.set_enabled(true));
    EXPECT_EQ(box_.read_file("config/autostart/app.quillo.desktop.desktop"),
              *autostart_entry_text(program()));
}

TEST_F(XdgAutostartTest, FailuresSayWhatCouldNotBeDone) {
    // A file where the autostart folder belongs: nothing can be written, and nothing is on.
    box_.write_file("config/autostart", "not a folder");
    auto enabled = autostart_.set_enabled(true);
    ASSERT_FALSE(enabled);
    EXPECT_NE(enabled.error().find((config() / "autostart").string()), std::string::npos)
        << enabled.error();
    EXPECT_EQ(autostart_.is_enabled(), false);
    EXPECT_TRUE(autostart_.set_enabled(false));

    // Something at the entry's name that cannot be removed.
    fs::remove(config() / "autostart");
    fs::create_directories(entry() / "inside");
    EXPECT_EQ(autostart_.is_enabled(), true);
    auto disabled = autostart_.set_enabled(false);
    ASSERT_FALSE(disabled);
    EXPECT_NE(disabled.error().find("removing " + entry().string()), std::string::npos)
        << disabled.error();

    XdgAutostart homeless(std::nullopt, program());
    EXPECT_FALSE(homeless.set_enabled(true));
    EXPECT_FALSE(homeless.is_enabled());

    XdgAutostart lost(config(), std::unexpected(std::string("no program file")));
    fs::remove_all(entry());
    EXPECT_EQ(lost.set_enabled(true), std::unexpected(std::string("no program file")));
    // Turning off needs no program.
    EXPECT_TRUE(lost.set_enabled(false));
}

}  // namespace
}  // namespace quillo::platform
