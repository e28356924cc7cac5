#include "desktop/updates/package_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>

#include "base/os_error.h"
#include "desktop/updates/tests/installation.h"
#include "desktop/updates/tests/tar_builder.h"
#include "test/support/child_run.h"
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

TEST_F(Install, RefusesPackagesThatReachOutsideAreTooLargeOrIncomplete) {
    const fs::path outside = sandbox_ / "outside";
    const std::string abs = outside.string();
    // Either takes more than 64 MiB, the least that any package may unpack to, from a package
    // of a small part of that: a file of zeros, or 4 KiB blocks of files that hold nothing.
    std::vector<TarEntry> empty_files = good_package();
    for (int i = 0; i < 16'384; ++i) {
        empty_files.push_back(file("./extension/" + std::to_string(i), ""));
    }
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
        {"one large file", make_tar(good_plus({file("./zeros", std::string(64 << 20, '\0'))})),
         "the update package unpacks to more than 64 MiB"},
        {"countless empty files", make_tar(empty_files),
         "the update package unpacks to more than 64 MiB"},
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

// libarchive reports a write(2) that fails (a full disk, a file-size limit) as a mere warning.
// A child installs a package larger than what it may write: the install fails with the system's
// own text, and the program folder stays the old one with nothing left beside it.
TEST(InstallWrites, AFailedWriteFailsTheInstallAndLeavesTheProgramAsItIs) {
    // Incompressible, so that the package is as large as what it unpacks to.
    std::mt19937 random(7);
    const auto noise = [&](std::size_t size) {
        std::string bytes(size, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        return bytes;
    };
    // The packed marker goes before the installation's own is written: on a full disk that
    // frees room for it, so that only the unpacking's own write meets the full disk.
    const auto package = make_tar({file("./" + std::string(install_marker), noise(64 << 10)),
                                   program("./quillo-desktop", noise(1 << 20)),
                                   program("./quillo-native-host", "h")});
    struct Case {
        std::string name;
        // Run in the child before the installation is made, in the folder it is made in.
        std::function<void(const fs::path&)> limit;
        int error;
    };
    const std::vector<Case> cases = {
        {"file-size limit",
         [](const fs::path&) {
             // The signal would end the process; ignored, the write fails with EFBIG.
             ::signal(SIGXFSZ, SIG_IGN);
             const rlimit limit{256 << 10, 256 << 10};
             if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                 test::skip_child("no file-size limit");
             }
         },
         EFBIG},
        {"full disk",
         [](const fs::path& root) {
             if (!test::enter_private_mounts()) {
                 test::skip_child("no mount namespace: " + base::os_error_text(errno));
             }
             if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=256k") != 0) {
                 test::skip_child("cannot mount a small file system");
             }
         },
         ENOSPC},
    };
    test::Sandbox sandbox;
    for (const Case& c : cases) {
        const fs::path root = sandbox / c.name;
        fs::create_directories(root);
        const test::ChildRun run = test::run_in_child([&] {
            c.limit(root);
            Installation installation(root);
            const auto siblings = installation.siblings();
            auto installed = install_package(package, installation.program());
            const bool old = installation.read("quillo-desktop") == "old desktop";
            return (installed ? std::string("installed") : installed.error()) + "\n" +
                   (old ? "the old program" : "another program") + "\n" +
                   (installation.siblings() == siblings ? "nothing beside" : "left beside");
        });
        if (run.skipped) {
            std::printf("%s: skipped, %s\n", c.name.c_str(), run.text.c_str());
            continue;
        }
        EXPECT_EQ(run.text, "could not write quillo-desktop: " + base::os_error_text(c.error) +
                                "\nthe old program\nnothing beside")
            << c.name;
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
