/*
 * Tests of find_checksum, which takes the text of a checksum list and a file name and returns that
 * file's digest in lower case, or nothing; the cases fix which line forms count, which names match
 * and which digest lengths pass.
 */
#include "desktop/media/checksums.h"

#include <gtest/gtest.h>

#include <string>

namespace quillo::desktop::media {
namespace {

const std::string lower(64, 'a');
const std::string upper(64, 'A');
// Same length as lower but different text, so a case that wrongly takes the other line returns a
// different digest.
const std::string other = std::string(63, 'b') + "c";

TEST(FindChecksum, LinesOfAList) {
    struct Case {
        const char* what;
        std::string list;
        std::optional<std::string> expected;
    };
    // The digest is the text before the first white space and must be 64 characters long; the name
    // after it, past any '*' markers and surrounding white space (a no-break space included), must
    // equal the asked name exactly, and of two matching lines the first is taken.
    const Case cases[] = {
        {"upper case, two spaces and the binary marker", upper + "  *yt-dlp_linux\n", lower},
        {"a tab", lower + "\tyt-dlp_linux\n", lower},
        {"CR LF line ends", other + "  x\r\n" + lower + "  yt-dlp_linux\r\n", lower},
        {"a last line without a line feed", other + "  x\n" + lower + "  yt-dlp_linux", lower},
        {"several leading markers", lower + " **yt-dlp_linux", lower},
        {"the first of two lines wins", lower + "  yt-dlp_linux\n" + other + "  yt-dlp_linux\n",
         lower},
        {"white space around the name", lower + "   yt-dlp_linux  \t\n", lower},
        {"a no-break space after the digest", lower + "\u00A0yt-dlp_linux", lower},
        {"names compare by case", lower + "  YT-DLP_LINUX\n", std::nullopt},
        {"a longer name", lower + "  yt-dlp_linux_aarch64\n", std::nullopt},
        {"a further word", lower + "  yt-dlp_linux extra\n", std::nullopt},
        {"63 characters", std::string(63, 'a') + "  yt-dlp_linux\n", std::nullopt},
        {"65 characters", std::string(65, 'a') + "  yt-dlp_linux\n", std::nullopt},
        {"a line without white space", lower + "yt-dlp_linux\n", std::nullopt},
        {"leading white space makes an empty digest", "  " + lower + "  yt-dlp_linux\n",
         std::nullopt},
        {"an empty list", "", std::nullopt},
        // Not a hex digit: left to the engine, which refuses it with its own text.
        {"any 64 bytes", std::string(64, 'z') + "  yt-dlp_linux\n", std::string(64, 'z')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_checksum(c.list, "yt-dlp_linux"), c.expected) << c.what;
    }
}

// The real list of the FFmpeg builds names many archives; only the exact one is taken.
TEST(FindChecksum, PicksTheOneArchiveOfAPublishersList) {
    // Unlike the digests of the other three lines, so the result shows which line was chosen.
    const std::string digest(64, 'd');
    const std::string list = std::string(64, '1') + "  ffmpeg-master-latest-linux64-gpl.tar.xz\n" +
                             std::string(64, '2') +
                             "  ffmpeg-master-latest-linux64-lgpl-shared.tar.xz\n" + digest +
                             "  ffmpeg-master-latest-linux64-lgpl.tar.xz\n" + std::string(64, '3') +
                             "  ffmpeg-master-latest-win64-lgpl.zip\n";
    EXPECT_EQ(find_checksum(list, "ffmpeg-master-latest-linux64-lgpl.tar.xz"), digest);
}

}  // namespace
}  // namespace quillo::desktop::media
