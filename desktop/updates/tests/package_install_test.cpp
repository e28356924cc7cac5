#include "desktop/updates/package_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/updates/tests/installation.h"
#include "desktop/updates/tests/tar_builder.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::updates {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::vector<TarEntry> good_package() {
    return {dir("./"),
            program("./quillo-desktop", "new desktop"),
            program("./quillo-native-host", "new host"),
            dir("./extension"),
            file("./extension/manifest.json", "{\"new\": true}"),
            symlink("./extension/current.json", "manifest.json"),
            hardlink("./extension/copy.json", "./extension/manifest.json")};
}

std::vector<TarEntry> good_plus(std::vector<TarEntry> more) {
    auto entries = good_package();
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

class Install : public ::testing::Test {
  protected:
    test::Sandbox sandbox_;
    Installation installation_{sandbox_.path()};
};

TEST_F(Install, SwapsTheNewFolderInWhileTheOldProgramKeepsRunning) {
    const ino_t before = installation_.inode();
    const auto siblings = installation_.siblings();
    // The running program's file stays readable through what it has open.
    const int running = ::open(installation_.program().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);

    const auto package = make_tar(good_package());
    auto installed = install_package(package, installation_.program());
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_NE(installation_.inode(), before);
    EXPECT_EQ(installation_.read("quillo-desktop"), "new desktop");
    EXPECT_EQ(installation_.read("quillo-native-host"), "new host");
    EXPECT_EQ(installation_.read("extension/current.json"), "{\"new\": true}");
    EXPECT_EQ(installation_.read("extension/copy.json"), "{\"new\": true}");
    EXPECT_FALSE(fs::exists(installation_.folder() / "old-only.txt"));
    EXPECT_EQ(fs::status(installation_.program()).permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_TRUE(updatable_program_folder(installation_.program()));
    // The previous folder waits beside it until the new program has started.
    EXPECT_EQ(installed->folder, installation_.folder());
    EXPECT_EQ(testing::read_text(installed->previous / "old-only.txt"), "gone after an update");
    remove_previous(*installed);
    EXPECT_EQ(installation_.siblings(), siblings);

    char buffer[32] = {};
    EXPECT_EQ(::pread(running, buffer, sizeof buffer, 0), 11);
    EXPECT_EQ(std::string(buffer), "old desktop");
    ::close(running);
}

TEST_F(Install, APreviousFolderSwapsBackWhole) {
    const ino_t before = installation_.inode();
    const auto siblings = installation_.siblings();
    auto installed = install_package(make_tar(good_package()), installation_.program());
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_EQ(installation_.read("quillo-desktop"), "new desktop");

    auto restored = restore_previous(*installed);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(installation_.inode(), before);
    EXPECT_EQ(installation_.read("quillo-desktop"), "old desktop");
    EXPECT_EQ(installation_.read("old-only.txt"), "gone after an update");
    EXPECT_TRUE(updatable_program_folder(installation_.program()));
    EXPECT_EQ(installation_.siblings(), siblings);
}

// Whatever the package holds under the marker's name (a hard link to the program, a file, a
// link), the installed folder gets a marker of its own and every other file stays as packed.
TEST_F(Install, TheMarkerNeverWritesThroughWhatThePackageHoldsUnderItsName) {
    const std::string marker(install_marker);
    const std::vector<std::pair<std::string, TarEntry>> cases = {
        {"hard link to the program", hardlink("./" + marker, "./quillo-desktop")},
        {"hard link to a file", hardlink("./" + marker, "./extension/manifest.json")},
        {"file", file("./" + marker, "packed marker")},
        {"link", symlink("./" + marker, "quillo-desktop")},
    };
    for (const auto& [name, entry] : cases) {
        auto installed = install_package(make_tar(good_plus({entry})), installation_.program());
        ASSERT_TRUE(installed) << name << ": " << installed.error();
        EXPECT_EQ(installation_.read("quillo-desktop"), "new desktop") << name;
        EXPECT_EQ(installation_.read("extension/manifest.json"), "{\"new\": true}") << name;
        EXPECT_EQ(installation_.read(marker).rfind("Brastow Downloader: ", 0), 0u) << name;
        EXPECT_TRUE(updatable_program_folder(installation_.program())) << name;
        auto restored = restore_previous(*installed);
        ASSERT_TRUE(restored) << name << ": " << restored.error();
    }
}

TEST_F(Install, RefusesPackagesThatReachOutsideOrAreIncomplete) {
    const fs::path outside = sandbox_ / "outside";
    const std::string abs = outside.string();
    struct Case {
        std::string name;
        std::vector<std::uint8_t> package;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"dot-dot name", make_tar(good_plus({file("../outside", "x")})),
         "the update package holds a name outside the program folder: ../outside"},
        {"dot-dot inside a name", make_tar(good_plus({file("extension/../../outside", "x")})),
         "the update package holds a name outside the program folder"},
        {"absolute name", make_tar(good_plus({file(abs, "x")})),
         "the update package holds a name outside the program folder"},
        {"absolute link", make_tar(good_plus({symlink("escape", abs)})),
         "the update package holds a link outside the program folder"},
        {"link climbing out", make_tar(good_plus({symlink("escape", "../../outside")})),
         "the update package holds a link that leads outside the program folder or to "
         "nothing: escape"},
        // Each step stays inside on paper, but "here" is the folder itself.
        {"link through a link",
         make_tar(good_plus({symlink("here", "."), symlink("extension/up", "../here/..")})),
         "the update package holds a link that leads outside"},
        {"write through a link",
         make_tar(good_plus({symlink("up", ".."), file("up/outside", "x")})),
         "could not unpack up/outside"},
        {"hard link out", make_tar(good_plus({hardlink("h", "../outside")})),
         "the update package holds a link outside the program folder"},
        {"hard link to nothing unpacked",
         make_tar(good_plus({hardlink("h", "extension/missing.json")})),
         "the update package holds a link outside the program folder"},
        {"fifo", make_tar(good_plus({fifo("pipe")})), "the update package holds a special file"},
        {"no program", make_tar({program("quillo-native-host", "new host")}),
         "the update package holds no quillo-desktop program"},
        {"program not executable",
         make_tar({file("quillo-desktop", "new desktop"), program("quillo-native-host", "h")}),
         "the update package holds no quillo-desktop program"},
        {"not an archive", std::vector<std::uint8_t>(4096, 0x5a),
         "the update package is not a tar archive"},
    };
    const ino_t before = installation_.inode();
    const auto siblings = installation_.siblings();
    for (const Case& c : cases) {
        auto installed = install_package(c.package, installation_.program());
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error().rfind(c.error_start, 0), 0u)
            << c.name << ": " << installed.error();
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.name;
        EXPECT_EQ(installation_.inode(), before) << c.name;
        EXPECT_EQ(installation_.read("quillo-desktop"), "old desktop") << c.name;
        EXPECT_EQ(installation_.siblings(), siblings) << c.name;
    }
}

TEST(InstallTarget, OnlyAPerUserInstallationThisUserCanWriteIsUpdated) {
    test::Sandbox sandbox;
    const auto package = make_tar(good_package());

    // A build folder has no installation marker.
    Installation build(sandbox / "build", false);
    auto refused = install_package(package, build.program());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "this copy runs from " + build.folder().string() +
                                   ", not from an installation made with cmake --install, and "
                                   "cannot update itself");
    EXPECT_EQ(build.read("quillo-desktop"), "old desktop");

    // Another user's installation (root can write anything, so it meets a foreign owner).
    Installation foreign(sandbox / "foreign");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(foreign.folder().c_str(), 4242, 4242), 0);
    } else {
        fs::permissions(foreign.folder().parent_path(), fs::perms(0555));
    }
    refused = install_package(package, foreign.program());
    fs::permissions(foreign.folder().parent_path(), fs::perms(0755));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the program folder " + foreign.folder().string() +
                                   " is not a per-user installation that this user can write; "
                                   "update it the way it was installed");
    EXPECT_EQ(foreign.read("quillo-desktop"), "old desktop");

    EXPECT_FALSE(updatable_program_folder("quillo-desktop"));
    EXPECT_FALSE(updatable_program_folder("/quillo-desktop"));
}

}  // namespace
}  // namespace quillo::desktop::updates
