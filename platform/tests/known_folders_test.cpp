/*
 * Checks the folder lookups of platform/known_folders: XDG base directories read through an
 * injected environment lookup, parsing of user-dirs lines, finding the downloads folder, and
 * creating the app data folder and user folders with their modes. Each test builds its environment
 * with fake_env instead of the process environment, so results depend only on the map given. Tests
 * that touch the filesystem work inside a test::Sandbox, whose paths stand in for HOME,
 * XDG_CONFIG_HOME or XDG_DATA_HOME.
 */
#include "platform/known_folders.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "test/support/sandbox.h"

namespace quillo::platform {
namespace {

namespace fs = std::filesystem;

// Builds an EnvLookup that answers only from the given map and returns nullopt for any other name,
// which is how an unset variable is simulated. The map is moved into the lambda, so the lookup
// owns it and outlives the argument.
EnvLookup fake_env(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// A relative XDG_DATA_HOME is expected to be ignored, giving the HOME-based default
// /home/ann/.local/share, while the absolute XDG_CONFIG_HOME is used as given.
TEST(KnownFolders, BaseDirectoriesIgnoreRelativeValues) {
    auto env = fake_env({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel/data"},
                         {"XDG_CONFIG_HOME", "/cfg"}});
    EXPECT_EQ(xdg_data_home(env), fs::path("/home/ann/.local/share"));
    EXPECT_EQ(xdg_config_home(env), fs::path("/cfg"));
}

// Each case is a user-dirs text and the expected XDG_DOWNLOAD_DIR result. Comment lines and
// whitespace around the key and '=' are accepted, and $HOME expands only as a whole segment, so
// $HOMEWORK is refused. An escaped quote is unescaped. Relative paths, unclosed quotes and a
// longer key such as XDG_DOWNLOAD_DIRS give nullopt, and the last of two matching lines wins.
TEST(KnownFolders, UserDirLines) {
    const fs::path home = "/home/ann";
    struct Case {
        const char* text;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", fs::path("/home/ann/Downloads")},
        {"# comment\n  XDG_DOWNLOAD_DIR = \"$HOME/Téléchargements\"", fs::path("/home/ann/Téléchargements")},
        {"XDG_DOWNLOAD_DIR=\"/data/dl\"\n", fs::path("/data/dl")},
        {"XDG_DOWNLOAD_DIR=\"$HOME/My\\\"Files\"\n", fs::path("/home/ann/My\"Files")},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", fs::path("/home/ann")},
        {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/dl\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/unclosed\n", std::nullopt},
        {"#XDG_DOWNLOAD_DIR=\"/commented\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIRS=\"/other\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", fs::path("/second")},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Streaming the case text names the failing case, since every case runs inside one test.
        EXPECT_EQ(parse_user_dir(c.text, "XDG_DOWNLOAD_DIR", home), c.expected) << c.text;
    }
}

// With no user-dirs.dirs under XDG_CONFIG_HOME the result falls back to $HOME/Downloads. The
// second call must see the file written after the first and use its $HOME/Incoming entry.
TEST(KnownFolders, DownloadsFolderFromUserDirsFileElseHomeDownloads) {
    test::Sandbox box;
    auto env = fake_env({{"HOME", (box / "home").string()},
                         {"XDG_CONFIG_HOME", (box / "config").string()}});
    EXPECT_EQ(user_downloads_folder(env), box / "home" / "Downloads");
    box.write_file("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    EXPECT_EQ(user_downloads_folder(env), box / "home" / "Incoming");
}

// With only HOME set, the folder is expected at $HOME/.local/share/<id> with mode exactly 0700.
TEST(KnownFolders, AppDataFolderIsCreatedPrivate) {
    test::Sandbox box;
    auto env = fake_env({{"HOME", box.path().string()}});
    auto folder = ensure_app_data_folder(env, "app.quillo.desktop");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, box / ".local" / "share" / "app.quillo.desktop");
    struct stat info{};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A second call finds the folder.
    EXPECT_EQ(ensure_app_data_folder(env, "app.quillo.desktop"), folder);

    // A regular file at the target name must make the call fail with NotADirectory instead of
    // being used. This environment has only XDG_DATA_HOME, so the data home comes from it alone.
    box.write_file("data/app.quillo.desktop", "not a folder");
    auto blocked = ensure_app_data_folder(fake_env({{"XDG_DATA_HOME", (box / "data").string()}}),
                                          "app.quillo.desktop");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind, IoErrorKind::NotADirectory);
}

// The process's umask, read without changing it.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The value after "Umask:" is octal, hence base 8. If no such line turns up, the test is
        // failed and 022 is returned so callers can still compute an expectation.
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    ADD_FAILURE() << "no Umask line";
    return 022;
}

// Every missing parent is expected to be created too, each with 0755 masked by the umask. For
// example, umask 022 gives 0755 and umask 077 gives 0700.
TEST(KnownFolders, UserFolderIsMadeWithItsParentsOpenToRead) {
    test::Sandbox box;
    const fs::path folder = box / "home" / "new" / "Downloads";
    ASSERT_TRUE(create_user_folder(folder).has_value());
    for (const fs::path& made : {box / "home", box / "home" / "new", folder}) {
        SCOPED_TRACE(made.string());
        struct stat info{};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0755u & ~current_umask());
    }
    // A folder that is there is left as it is.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(create_user_folder(folder).has_value());
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

    // Both a file itself and a path below a file must fail with NotADirectory.
    box.write_file("file", "x");
    for (const fs::path& blocked : {box / "file", box / "file" / "Downloads"}) {
        SCOPED_TRACE(blocked.string());
        auto made = create_user_folder(blocked);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().kind, IoErrorKind::NotADirectory);
    }
}

}  // namespace
}  // namespace quillo::platform
