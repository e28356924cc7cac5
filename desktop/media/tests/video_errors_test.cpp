/*
 * Checks how the video tool's error output becomes what the user reads. explain_video_error takes
 * the raw text and a flag for whether browser sign-in was sent. It returns either one of the fixed
 * sentences below or the tool's own detail with its tag, site bracket and id cut away.
 * is_transient_video_error says whether a line names a failure worth retrying, and
 * collect_error_line and ErrorLineCollector pick the last tagged line out of bytes that may arrive
 * in pieces.
 */
#include "desktop/media/video_errors.h"

#include <gtest/gtest.h>

namespace quillo::desktop::media {
namespace {

// Expected when the text asks for sign-in and the cookies flag is false; with the flag true the
// same kind of text gives sign_in_with_cookies instead, as the cases for the bot check and the
// private video show.
const std::string sign_in =
    "This site needs your sign-in. Open the video in your browser, right-click the page and "
    "choose \"Download video with Brastow Downloader\" (the extension's \"Send site sign-in\" "
    "must be on).";
const std::string sign_in_with_cookies =
    "The site refused this download even with your browser sign-in. Make sure you can play it "
    "in your browser.";
// Chosen over the sign-in sentences when both appear, and matched inside words too: "hydrmatic"
// gives it, with or without cookies.
const std::string drm = "This video is DRM-protected and can't be downloaded.";
const std::string no_video = "No video was found at this link.";
// What is left when nothing can be shown: empty or blank text, a bare tag, or text made only of
// the tool's developer notes or a traceback.
const std::string fallback = "The video could not be downloaded.";

TEST(ExplainVideoError, MessagesForTheToolsText) {
    struct Case {
        const char* text;
        bool cookies;
        std::string expected;
    };
    // Worked cut: in "ERROR:[vimeo] First: Second: Third" the tag, the bracket and everything up
    // to the first ": " after it go, leaving "Second: Third". In the repeated-tag case only one
    // space after that colon is removed, so the second space stays. A text with no ERROR tag is
    // only trimmed, and its colons are kept.
    const Case cases[] = {
        {"ERROR: [youtube] dQw4w9WgXcQ: Video unavailable", false, "Video unavailable"},
        {"ERROR:[vimeo] First: Second: Third", false, "Second: Third"},
        {"ERROR: [generic] x]: Cut after the bracket and colon", false,
         "Cut after the bracket and colon"},
        {"ERROR: ERROR: [site] id:  two spaces stay", false, " two spaces stay"},
        {"ERROR: Unsupported URL: https://example.com/", false, no_video},
        {"ERROR: [x] y: UNSUPPORTED url", true, no_video},
        {"ERROR: [youtube] id: Sign in to confirm your age", false, sign_in},
        {"ERROR: [youtube] id: Sign In to confirm you're not a bot", true, sign_in_with_cookies},
        {"ERROR: [x] y: Use --cookies-from-browser", false, sign_in},
        {"ERROR: [x] y: This video is private", true, sign_in_with_cookies},
        // The Kelvin sign lowers to "k".
        {"ERROR: [x] y: COO\u212AIES needed", false, sign_in},
        {"ERROR: [x] y: The login is required and the video has DRM", false, drm},
        {"ERROR: [x] y: hydrmatic engine", true, drm},
        {"ERROR:", false, fallback},
        {"", false, fallback},
        {"  \t\n ", false, fallback},
        {"  WARNING: retrying: attempt 2  ", false, "WARNING: retrying: attempt 2"},
        // Only the first line with the tag counts.
        {"WARNING: sign in later\r\nERROR: [a] b: Gone\r\nERROR: login needed", false, "Gone"},
        {"ERROR: [a] b: Gone\nplease sign in", false, "Gone"},
        // The tool's notes for its developers are left out: the request to report with the
        // advice to update, the Python form of the cause, a traceback.
        {"ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found (caused by "
         "<HTTPError 404: 'Not Found'>); please report this issue on  "
         "https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the appropriate issue "
         "template. Confirm you are on the latest version using  yt-dlp -U",
         false, "HTTP Error 404: Not Found"},
        {"ERROR: [x] y: Unable to extract title; please report this issue on  https://a.example/ "
         ", filling out the appropriate issue template. Confirm you are on the latest version "
         "using  yt-dlp -U",
         false, "Unable to extract title"},
        {"ERROR: Postprocessing broke. Please report this issue on  https://a.example/", false,
         "Postprocessing broke."},
        {"ERROR: Confirm you are on the latest version using  yt-dlp -U", false, fallback},
        {"Traceback (most recent call last):\n  File \"/usr/lib/yt_dlp/cookies.py\", line 9, "
         "in load\n    raise KeyError(k)\nKeyError: 'x'\n",
         false, fallback},
        {"WARNING: falling back\nTraceback (most recent call last):\n  File \"x.py\", line 1\n",
         false, "WARNING: falling back"},
        {"ERROR: [x] y: Gone Traceback (most recent call last): File", false, "Gone"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(explain_video_error(c.text, c.cookies), c.expected) << c.text;
    }
}

// Unlike the phrase matching in explain_video_error, these phrases must match case exactly:
// "Connection refused" is transient but "connection reset" and "TIMED OUT" are not, and a 404 is
// not while a 503 is.
TEST(ExplainVideoError, TransientTextsAreCaseSensitive) {
    struct Case {
        const char* line;
        bool transient;
    };
    const Case cases[] = {
        {"ERROR: [x] y: Read timed out.", true},
        {"ERROR: Unable to download: <urlopen error [Errno 111] Connection refused>", true},
        {"ERROR: unable to download video data: HTTP Error 503: Service Unavailable", true},
        {"ERROR: [Errno -3] Temporary failure in name resolution", true},
        {"ERROR: IncompleteRead(100 bytes read)", true},
        {"ERROR: connection reset", false},
        {"ERROR: HTTP Error 404: Not Found", false},
        {"ERROR: TIMED OUT", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_transient_video_error(c.line), c.transient) << c.line;
    }
}

// The tag must be upper case but may sit anywhere in the line, so "x ERROR: four" wins over
// earlier lines; a trailing "\r" is dropped, and with no tagged line the result is empty.
TEST(CollectErrorLine, KeepsTheLastLineWithTheTag) {
    EXPECT_EQ(collect_error_line("ERROR: one\nWARNING: two\nERROR: three\r\nx ERROR: four\nerror: five\n"),
              "x ERROR: four");
    EXPECT_EQ(collect_error_line("WARNING: nothing\nerror: lower case\n"), "");
    // A last line with no line end still counts once the input ends.
    EXPECT_EQ(collect_error_line("ERROR: without a line end"), "ERROR: without a line end");
    // A line that is not UTF-8 ends the reading; what was kept stays.
    EXPECT_EQ(collect_error_line("ERROR: kept\nbad \xff byte\nERROR: never read\n"), "ERROR: kept");

    // Bytes arrive in any pieces.
    ErrorLineCollector collector;
    // The pieces split the tag, a word and the "\r\n" pair, so lines must be joined across feeds;
    // the last piece has no line end and is only taken up by finish().
    for (std::string_view piece : {"ERR", "OR: sp", "lit\r", "\nok\n", "ERROR: last"}) {
        collector.feed(piece);
    }
    EXPECT_EQ(collector.finish(), "ERROR: last");
}

}  // namespace
}  // namespace quillo::desktop::media
