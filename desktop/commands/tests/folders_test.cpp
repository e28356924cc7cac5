/*
 * Checks the folder helpers used when saving downloads. category_for_file maps a name's last
 * extension to a category, file_name_from_url takes a URL's last path segment, and same_folder
 * compares paths part by part. The fixture tests then exercise default_download_dir and
 * target_folder_for. Both read app settings through the DownloadManager and create folders on
 * disk.
 */
#include "desktop/commands/folders.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "desktop/commands/tests/command_fixture.h"

namespace quillo::desktop::commands {
namespace {

namespace fs = std::filesystem;

// Only the part after the last '/' counts, and within it only the text after the last dot, matched
// in any case. A leading or trailing dot gives no extension, and an unknown extension such as bin
// gives no category.
TEST(CategoryForFile, LastExtensionOfTheLastPartInAnyCase) {
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"movie.mp4", "Video"},
        {"clip.WEBM", "Video"},
        {"song.Mp3", "Music"},
        {"setup.exe", "Programs"},
        {"backup.tar.gz", "Compressed"},
        {"report.pdf.exe", "Programs"},
        {"report.PDF", "Documents"},
        {"photo.heic", "Pictures"},
        {"/some/dir/photo.jpeg", "Pictures"},
        {"dir.mp4/readme", std::nullopt},
        {"dir\\photo.png", "Pictures"},  // "\" is a name character, not a separator
        {".mp4", std::nullopt},
        {"archive.", std::nullopt},
        {"noextension", std::nullopt},
        {"data.bin", std::nullopt},
        {"", std::nullopt},
        {"my%20file.zip", "Compressed"},
        {"trailing/", std::nullopt},
    };
    for (const auto& [name, category] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(category_for_file(name), category);
    }
}

// Segments are taken as the URL parser normalizes them. Escapes are kept, a space becomes %20, dot
// segments are resolved, query and fragment are dropped, and empty segments are skipped. Text
// without a path, or that is not a URL, gives none.
TEST(FileNameFromUrl, LastNonEmptySegmentAsTheParserWritesIt) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://h.test/pub/report.pdf", "report.pdf"},
        {"https://h.test/pub/", "pub"},
        {"https://h.test/a//", "a"},
        {"https://h.test/", std::nullopt},
        {"https://h.test", std::nullopt},
        {"https://h.test/my%20file.zip?q=1#f", "my%20file.zip"},
        {"https://h.test/my file.zip", "my%20file.zip"},
        {"https://h.test/a/../b.txt", "b.txt"},
        {"HTTPS://H.TEST/Upper.ISO", "Upper.ISO"},
        {"not a url", std::nullopt},
        {"mailto:x@h.test", std::nullopt},
    };
    for (const auto& [link, name] : cases) {
        SCOPED_TRACE(link);
        EXPECT_EQ(file_name_from_url(link), name);
    }
}

// Repeated slashes, a trailing slash and "." parts are ignored. ".." is not resolved, case
// matters, a relative path never equals an absolute one, and a backslash is part of a name.
TEST(SameFolder, PartByPartWithOnlySlashAsSeparator) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/home/u/Downloads", "/home/u/Downloads", true},
        {"/home/u/Downloads/", "/home/u/Downloads", true},
        {"/home//u///Downloads", "/home/u/Downloads", true},
        {"/home/./u/Downloads/.", "/home/u/Downloads", true},
        {"/home/u/downloads", "/home/u/Downloads", false},
        {"/home/u/Downloads/..", "/home/u", false},
        {"home/u/Downloads", "/home/u/Downloads", false},
        {"/home/u\\Downloads", "/home/u/Downloads", false},
        {"/", "//", true},
    };
    for (const auto& [a, b, same] : cases) {
        SCOPED_TRACE(std::string(a) + " vs " + b);
        // Each pair is tried both ways, so the comparison must not depend on argument order.
        EXPECT_EQ(same_folder(a, b), same);
        EXPECT_EQ(same_folder(b, a), same);
    }
}

class Folders : public testing::CommandFixture {};

// A stored default_dir is returned verbatim and never created. Without one, the paths' Downloads
// folder is used and created with its parents; without either, there is no answer.
TEST_F(Folders, DefaultFolderIsTheSettingElseTheUsersDownloadsMadeWhenMissing) {
    core::DownloadManager& m = open_commands();
    // A new account: neither the Downloads folder nor its parents exist yet.
    const fs::path downloads = sandbox_ / "new home" / "user" / "Downloads";
    const testing::TestPaths xdg(downloads);
    const testing::TestPaths nothing(std::nullopt);
    EXPECT_EQ(default_download_dir(m, xdg), downloads);
    EXPECT_TRUE(fs::is_directory(downloads));
    EXPECT_EQ(default_download_dir(m, nothing), std::nullopt);

    // Used unchanged, whatever the text, and never made: the user chose it.
    const fs::path chosen = sandbox_ / "chosen" / "gone";
    ASSERT_TRUE(core::set_app_setting(m, "default_dir", chosen.string()));
    EXPECT_EQ(default_download_dir(m, xdg), chosen);
    EXPECT_FALSE(fs::exists(sandbox_ / "chosen"));
    ASSERT_TRUE(core::set_app_setting(m, "default_dir", " relative/and gone "));
    EXPECT_EQ(default_download_dir(m, xdg), fs::path(" relative/and gone "));
    EXPECT_EQ(default_download_dir(m, nothing), fs::path(" relative/and gone "));

    // A failed read counts as no setting.
    exec_sql("DROP TABLE settings");
    fs::remove(downloads);
    EXPECT_EQ(default_download_dir(m, xdg), downloads);
    EXPECT_TRUE(fs::is_directory(downloads));

    // A file where the folder should be stays a file; the callers' check refuses it.
    const fs::path file = sandbox_.write_file("home-file/Downloads", "x");
    EXPECT_EQ(default_download_dir(m, testing::TestPaths(file)), file);
    EXPECT_TRUE(fs::is_regular_file(file));
}

// A known category gives base / category, created with any missing parents. No category, no name,
// or a file in the subfolder's place gives base itself.
TEST_F(Folders, TargetFolderSortsByTypeUnlessTurnedOff) {
    core::DownloadManager& m = open_commands();
    const fs::path base = sandbox_ / "base";
    fs::create_directories(base);

    EXPECT_EQ(target_folder_for(m, base, "song.MP3"), base / "Music");
    EXPECT_TRUE(fs::is_directory(base / "Music"));
    EXPECT_EQ(target_folder_for(m, base, "data.bin"), base);
    EXPECT_EQ(target_folder_for(m, base, std::nullopt), base);

    // Missing parents are made too.
    const fs::path deep = sandbox_ / "not" / "yet";
    EXPECT_EQ(target_folder_for(m, deep, "a.pdf"), deep / "Documents");
    EXPECT_TRUE(fs::is_directory(deep / "Documents"));

    // A file where the subfolder should be: the base folder is used.
    sandbox_.write_file("base/Video", "not a folder");
    EXPECT_EQ(target_folder_for(m, base, "clip.mp4"), base);

    // Only the exact value "0" turns sorting off; "off", "00" and the empty string all keep it on.
    for (const char* value : {"1", "off", "", "00"}) {
        ASSERT_TRUE(core::set_app_setting(m, "sort_by_type", value));
        EXPECT_EQ(target_folder_for(m, base, "a.zip"), base / "Compressed") << value;
    }
    ASSERT_TRUE(core::set_app_setting(m, "sort_by_type", "0"));
    EXPECT_EQ(target_folder_for(m, base, "b.iso"), base);
    EXPECT_FALSE(fs::exists(base / "Compressed" / "b.iso"));
}

}  // namespace
}  // namespace quillo::desktop::commands
