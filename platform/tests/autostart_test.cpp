/*
 * Tests XdgAutostart inside a sandbox folder. Each test builds one over the sandbox's config
 * folder and a program path that contains a space, then switches it with set_enabled and checks
 * is_enabled and the entry file on disk. That file's text must equal autostart_entry_text for the
 * same program. Failures come back as error strings, which must name the path or step that could
 * not be done.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/desktop_entry.h"
#include "test/support/sandbox.h"

namespace quillo::platform {
namespace {

namespace fs = std::filesystem;

class XdgAutostartTest : public ::testing::Test {
  protected:
    fs::path config() const { return box_ / "config"; }
    // The expected name is app.quillo.desktop followed by the .desktop suffix, hence the doubled
    // ending.
    fs::path entry() const { return config() / "autostart" / "app.quillo.desktop.desktop"; }
    fs::path program() const { return box_ / "my apps" / "quillo-desktop"; }

    std::vector<std::string> autostart_folder() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(config() / "autostart")) {
            names.push_back(item.path().filename().string());
        }
        return names;
    }

    // box_ is declared before autostart_, so the sandbox already exists when autostart_ is built
    // from config() and program(), which both read box_.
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
    // Mode 0644: only the owner may write the entry, and anyone may read it.
    EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Enabling over our own entry succeeds again.
    ASSERT_TRUE(autostart_.set_enabled(true));

    ASSERT_TRUE(autostart_.set_enabled(false));
    EXPECT_EQ(autostart_.is_enabled(), false);
    EXPECT_FALSE(fs::exists(entry()));
    // Disabling when the entry is already gone is not an error.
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
    // The regular file at config/autostart keeps the folder from being made, so the error text
    // must contain that path.
    auto enabled = autostart_.set_enabled(true);
    ASSERT_FALSE(enabled);
    EXPECT_NE(enabled.error().find((config() / "autostart").string()), std::string::npos)
        << enabled.error();
    EXPECT_EQ(autostart_.is_enabled(), false);
    EXPECT_TRUE(autostart_.set_enabled(false));

    // Something at the entry's name that cannot be removed.
    fs::remove(config() / "autostart");
    fs::create_directories(entry() / "inside");
    // is_enabled reports true for anything at the entry's name, even a folder, and removing a
    // non-empty folder fails.
    EXPECT_EQ(autostart_.is_enabled(), true);
    auto disabled = autostart_.set_enabled(false);
    ASSERT_FALSE(disabled);
    EXPECT_NE(disabled.error().find("removing " + entry().string()), std::string::npos)
        << disabled.error();

    // With no config folder (nullopt), enabling fails and nothing counts as on.
    XdgAutostart homeless(std::nullopt, program());
    EXPECT_FALSE(homeless.set_enabled(true));
    EXPECT_FALSE(homeless.is_enabled());

    // The program path is passed as an expected, and its error string is what set_enabled(true)
    // returns.
    XdgAutostart lost(config(), std::unexpected(std::string("no program file")));
    fs::remove_all(entry());
    EXPECT_EQ(lost.set_enabled(true), std::unexpected(std::string("no program file")));
    // Turning off needs no program.
    EXPECT_TRUE(lost.set_enabled(false));
}

}  // namespace
}  // namespace quillo::platform
