/*
 * Tests of extract_ffmpeg, which unpacks a .tar.xz package into an output folder, taking only
 * files that sit directly in a folder named bin except the player ffplay, and fails with
 * ffmpeg_missing_message when no ffmpeg results. The cases cover entry names, links, damaged
 * packages and a link already in the output folder; listing reads back what landed, marking links
 * and folders instead of reading them.
 */
#include "desktop/media/ffmpeg_extraction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "desktop/media/tests/tar_xz.h"
#include "test/support/loopback_server.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::media {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;

// Every entry of the output folder: file name -> contents, links and folders marked.
std::map<std::string, std::string> listing(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error code form makes a missing folder give an empty map instead of an exception, so
    // failing cases can expect no files at all.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // Checked first because the other two tests follow links; a link is marked, never read
        // through.
        if (entry.is_symlink()) {
            out[name] = "<link>";
        } else if (!entry.is_regular_file()) {
            out[name] = "<other>";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            out[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

TEST(ExtractFfmpeg, TakesTheProgramsOfBinWithoutThePlayer) {
    test::Sandbox box;
    const fs::path package = box.write_file("ff.tar.xz", make_tar_xz(testing::ffmpeg_package()));
    const auto extracted = extract_ffmpeg(package, box / "out/ffmpeg");
    ASSERT_TRUE(extracted) << extracted.error();
    const std::map<std::string, std::string> expected = {{"ffmpeg", "ffmpeg program"},
                                                         {"ffprobe", "probe program"}};
    EXPECT_EQ(listing(box / "out/ffmpeg"), expected);
    // Masked with 07777 so that any set-id or sticky bit would also fail the comparison with 0755.
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        struct stat info {};
        ASSERT_EQ(::stat((box / "out/ffmpeg" / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u) << name;
    }
}

// Where a file lands is decided by its own name alone: no absolute name, no "..", no link.
TEST(ExtractFfmpeg, NamesAndKindsOfEntries) {
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        std::map<std::string, std::string> files;
        bool succeeds = true;
    };
    // Put into the refusal cases so the extraction succeeds and the listing shows that only ffmpeg
    // was written.
    const TarEntry ffmpeg{"pkg/bin/ffmpeg", "ff"};
    // A failing case must return exactly ffmpeg_missing_message: FFMPEG lands in the folder yet
    // does not count, and a link entry is neither written nor counted; ./bin/other shows a bin at
    // the top after a dot part is taken, while an entry named bin alone is not.
    const Case cases[] = {
        {"a parent folder part is refused",
         {ffmpeg, {"../bin/evil", "x"}, {"pkg/x/../bin/evil", "x"}, {"pkg/bin/..", "x"}},
         {{"ffmpeg", "ff"}}},
        {"an absolute name is refused", {ffmpeg, {"/pkg/bin/evil", "x"}}, {{"ffmpeg", "ff"}}},
        {"the folder must be bin itself",
         {ffmpeg, {"pkg/bin/sub/a", "x"}, {"pkg/BIN/b", "x"}, {"pkg/bin2/c", "x"}, {"bin", "x"}},
         {{"ffmpeg", "ff"}}},
        {"empty and dot parts and backslashes separate nothing new",
         {{"pkg//bin/./ffmpeg", "ff"}, {"pkg\\bin\\tool", "t"}, {"./bin/other", "o"}},
         {{"ffmpeg", "ff"}, {"tool", "t"}, {"other", "o"}}},
        {"the later of two entries of one name wins",
         {{"a/bin/ffmpeg", "first"}, {"b/bin/ffmpeg", "second"}},
         {{"ffmpeg", "second"}}},
        {"a symbolic link is neither created nor followed",
         {testing::symlink_entry("pkg/bin/ffmpeg", "/bin/sh"),
          testing::symlink_entry("pkg/bin/ffprobe", "../../outside")},
         {},
         false},
        {"a hard link is not created",
         {{"pkg/doc/manual", "m"}, testing::hardlink_entry("pkg/bin/ffmpeg", "pkg/doc/manual")},
         {},
         false},
        {"the player alone is not enough", {{"pkg/bin/ffplay", "p"}}, {}, false},
        {"names compare by case", {{"pkg/bin/FFMPEG", "F"}}, {{"FFMPEG", "F"}}, false},
        {"no bin folder at all", {{"pkg/ffmpeg", "ff"}, {"ffmpeg", "ff"}}, {}, false},
    };
    for (const Case& c : cases) {
        // A fresh sandbox per case keeps one case's files out of the next case's listing.
        test::Sandbox box;
        const fs::path package = box.write_file("ff.tar.xz", make_tar_xz(c.entries));
        const auto result = extract_ffmpeg(package, box / "out");
        if (c.succeeds) {
            EXPECT_TRUE(result) << c.what << ": " << result.error();
        } else {
            EXPECT_EQ(result, std::unexpected(std::string(ffmpeg_missing_message))) << c.what;
        }
        EXPECT_EQ(listing(box / "out"), c.files) << c.what;
    }
}

TEST(ExtractFfmpeg, FailuresOfThePackage) {
    test::Sandbox box;
    // Bytes that do not compress, so that the cut falls inside the program's data.
    const std::string whole =
        make_tar_xz(testing::ffmpeg_package(test::LoopbackServer::body(7, 0, 256 * 1024)));

    // A missing package gives the system's text with its error number, not the missing-ffmpeg
    // message.
    EXPECT_EQ(extract_ffmpeg(box / "missing.tar.xz", box / "out"),
              std::unexpected(std::string("No such file or directory (os error 2)")));

    // Half of the compressed bytes: the reader fails with an error of its own, which must be
    // neither empty nor the missing-ffmpeg text.
    const fs::path cut = box.write_file("cut.tar.xz", whole.substr(0, whole.size() / 2));
    auto truncated = extract_ffmpeg(cut, box / "cut");
    ASSERT_FALSE(truncated);
    EXPECT_FALSE(truncated.error().empty());
    EXPECT_NE(truncated.error(), ffmpeg_missing_message);

    // Bytes that are no xz stream at all also fail with a text other than the missing-ffmpeg
    // message.
    const fs::path junk = box.write_file("junk.tar.xz", "this is no archive at all");
    auto not_archive = extract_ffmpeg(junk, box / "junk");
    ASSERT_FALSE(not_archive);
    EXPECT_NE(not_archive.error(), ffmpeg_missing_message);
}

// A link that somehow sits in the output folder is refused, not written through.
TEST(ExtractFfmpeg, NeverWritesThroughALinkInTheOutputFolder) {
    test::Sandbox box;
    const fs::path outside = box.write_file("outside", "keep");
    fs::create_directories(box / "out");
    // out/ffmpeg is a link to a file outside; the extraction must fail with the system's text for
    // error 40 instead of replacing the link or writing through it.
    fs::create_symlink(outside, box / "out/ffmpeg");
    const fs::path package = box.write_file("ff.tar.xz", make_tar_xz(testing::ffmpeg_package()));
    EXPECT_EQ(extract_ffmpeg(package, box / "out"),
              std::unexpected(std::string("Too many levels of symbolic links (os error 40)")));
    // Proof that nothing was written through the link.
    EXPECT_EQ(box.read_file("outside"), "keep");
}

}  // namespace
}  // namespace quillo::desktop::media
