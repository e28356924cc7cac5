/*
 * Tests turn yt-dlp style JSON into the choices and probe records the desktop shows, and run
 * media_probe against a FakeTool. build_format_choices reduces a "formats" list to picture choices
 * and a closing audio choice. read_probe_answer parses the tool's whole output into a VideoProbe
 * or an error text, and to_json writes that probe back out. media_probe checks the link and the
 * tools before it runs anything, then runs the tool with fixed arguments, an optional cookie file
 * and a 90-second limit on the injected clock.
 */
#include "desktop/media/video_probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/media/tests/fake_tool.h"

namespace quillo::desktop::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeTool;
using namespace std::chrono_literals;

// The only picture choice when no usable height is found: its id is video:4320 and it has no size.
const VideoChoice best_available{"video:4320", "Best available \u00B7 MP4", std::nullopt};

// The audio choice comes last in every expected list; only its size varies from case to case.
VideoChoice audio(std::optional<std::uint64_t> size) {
    return {"audio:mp3", "Audio only \u00B7 MP3", size};
}

TEST(FormatChoices, ChoicesFromTheFormatsList) {
    struct Case {
        const char* name;
        const char* answer;
        std::vector<VideoChoice> expected;
    };
    // Worked example from the first case: the 1080 picture-only format with filesize 400 plus the
    // largest audio-only size, 60, gives 460, and 2160 gives 900 + 60 = 960. The 720 format
    // already has sound, so it keeps 250. The height-90 format has no picture and no sound, so it
    // is dropped. Heights of 2160 and up are labelled 4K, heights 1440 to 2159 are labelled 2K,
    // and heights under 144 are dropped. At most six heights are kept, largest first, with
    // duplicates merged. Only integer-typed JSON sizes count, so 123.5, 20.0 and 1e3 fall back to
    // filesize_approx or to no size. A 360 height shows 90 even though a 500-byte format with
    // sound exists. A height above 4294967295, the largest 32-bit unsigned value, is not offered.
    const Case cases[] = {
        {"picture and sound apart, sizes added",
         R"({"formats": [
              {"height": 1080, "vcodec": "avc1", "acodec": "none", "filesize": 400},
              {"height": 1080, "vcodec": "vp9", "acodec": "none", "filesize_approx": 350},
              {"height": 720, "vcodec": "avc1", "acodec": "mp4a", "filesize": 250},
              {"height": 2160, "vcodec": "vp9", "acodec": "none", "filesize": 900},
              {"vcodec": "none", "acodec": "opus", "filesize": 60},
              {"vcodec": "none", "acodec": "mp4a", "filesize": 40},
              {"height": 90, "vcodec": "none", "acodec": "none"}]})",
         {{"video:2160", "4K (2160p) \u00B7 MP4", 960},
          {"video:1080", "1080p \u00B7 MP4", 460},
          {"video:720", "720p \u00B7 MP4", 250},
          audio(60)}},
        {"labels by height; 143 is dropped",
         R"({"formats": [{"height": 2159}, {"height": 144}, {"height": 1440}, {"height": 2160},
                         {"height": 1439}, {"height": 143}]})",
         {{"video:2160", "4K (2160p) \u00B7 MP4", std::nullopt},
          {"video:2159", "2K (2159p) \u00B7 MP4", std::nullopt},
          {"video:1440", "2K (1440p) \u00B7 MP4", std::nullopt},
          {"video:1439", "1439p \u00B7 MP4", std::nullopt},
          {"video:144", "144p \u00B7 MP4", std::nullopt},
          audio(std::nullopt)}},
        {"six largest of eight heights, one choice per height",
         R"({"formats": [{"height": 240}, {"height": 360}, {"height": 480}, {"height": 720},
                         {"height": 720}, {"height": 1080}, {"height": 1440}, {"height": 2160},
                         {"height": 4320}]})",
         {{"video:4320", "4K (4320p) \u00B7 MP4", std::nullopt},
          {"video:2160", "4K (2160p) \u00B7 MP4", std::nullopt},
          {"video:1440", "2K (1440p) \u00B7 MP4", std::nullopt},
          {"video:1080", "1080p \u00B7 MP4", std::nullopt},
          {"video:720", "720p \u00B7 MP4", std::nullopt},
          {"video:480", "480p \u00B7 MP4", std::nullopt},
          audio(std::nullopt)}},
        {"sizes: with sound only, none at all, picture alone without an audio size",
         R"({"formats": [
              {"height": 720, "acodec": "mp4a", "filesize": 300},
              {"height": 720, "acodec": "mp4a", "filesize": 310},
              {"height": 480, "acodec": "none"},
              {"height": 360, "acodec": "none", "filesize": 90},
              {"height": 360, "acodec": "mp4a", "filesize": 500}]})",
         {{"video:720", "720p \u00B7 MP4", 310},
          {"video:480", "480p \u00B7 MP4", std::nullopt},
          {"video:360", "360p \u00B7 MP4", 90},
          audio(std::nullopt)}},
        {"only whole non-negative sizes count",
         R"({"formats": [
              {"height": 720, "filesize": 123.5, "filesize_approx": 120},
              {"height": 480, "filesize": null, "filesize_approx": 120},
              {"height": 360, "filesize": -5, "filesize_approx": 1e3},
              {"height": 240, "filesize": "77"},
              {"vcodec": "none", "filesize": 20.0, "filesize_approx": 15}]})",
         {{"video:720", "720p \u00B7 MP4", 120},
          {"video:480", "480p \u00B7 MP4", 120},
          {"video:360", "360p \u00B7 MP4", std::nullopt},
          {"video:240", "240p \u00B7 MP4", std::nullopt},
          audio(15)}},
        {"no picture means no height; odd heights are ignored",
         R"({"formats": [{"height": 1080, "vcodec": "none"}, {"height": 720.0},
                         {"height": "720"}, {"height": -720}, 5, "text"]})",
         {best_available, audio(std::nullopt)}},
        {"heights beyond what a download can ask for are not offered",
         R"({"formats": [{"height": 4294967296}, {"height": 18446744073709551615},
                         {"height": 4294967295}]})",
         {{"video:4294967295", "4K (4294967295p) \u00B7 MP4", std::nullopt}, audio(std::nullopt)}},
        {"no formats", R"({"title": "x"})", {best_available, audio(std::nullopt)}},
        {"formats of another type", R"({"formats": {"height": 720}})",
         {best_available, audio(std::nullopt)}},
        {"not an object", "[1, 2]", {best_available, audio(std::nullopt)}},
    };
    // The case name is streamed into the failure message, so a failing row can be told apart.
    for (const Case& c : cases) {
        EXPECT_EQ(build_format_choices(json::parse(c.answer)), c.expected) << c.name;
    }
}

TEST(ProbeAnswer, ReadsTheMembersThatHaveTheirType) {
    struct Case {
        const char* output;
        std::expected<VideoProbe, std::string> expected;
    };
    // The choices build_format_choices gives when no usable formats list is present.
    const std::vector<VideoChoice> fallback = {best_available, audio(std::nullopt)};
    const Case cases[] = {
        {R"({"title": "Clip", "uploader": "Someone", "duration": 12.5,
             "thumbnail": "https://i.example/t.jpg", "extractor_key": "Youtube",
             "formats": [{"height": 720, "acodec": "mp4a", "filesize": 10}]})",
         VideoProbe{"Clip", "Someone", 12.5, "https://i.example/t.jpg", "Youtube",
                    {{"video:720", "720p \u00B7 MP4", 10}, audio(std::nullopt)}}},
        {R"({"title": 5, "uploader": null, "duration": "12", "thumbnail": "http://i.example/t.jpg",
             "extractor_key": ["x"]})",
         VideoProbe{"Video", std::nullopt, std::nullopt, std::nullopt, "", fallback}},
        {R"({"duration": -3, "thumbnail": "HTTPS://i.example/t.jpg"})",
         VideoProbe{"Video", std::nullopt, -3.0, std::nullopt, "", fallback}},
        {"null", VideoProbe{"Video", std::nullopt, std::nullopt, std::nullopt, "", fallback}},
        {" 42 \n", VideoProbe{"Video", std::nullopt, std::nullopt, std::nullopt, "", fallback}},
        {R"({"_type": "playlist", "title": "List", "formats": [{"height": 720}]})",
         std::unexpected("Playlists aren't supported yet. Open a single video and try again.")},
        {R"({"_type": "video", "title": "One"})",
         VideoProbe{"One", std::nullopt, std::nullopt, std::nullopt, "", fallback}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_probe_answer(c.output), c.expected) << c.output;
    }
    // Numbers beyond a double's range are refused by the reader as well.
    const std::string digits_400(400, '9');
    // Empty text, a truncated object, bare words, two JSON values in a row and an out-of-range
    // number all fail with the same prefix. The library's exception text never reaches the user.
    for (const std::string& broken :
         {std::string(), std::string("{\"title\": "), std::string("Clip"), std::string("{} {}"),
          std::string(R"({"title": "Clip", "duration": 1e400})"),
          R"({"formats": [{"height": 720, "filesize": )" + digits_400 + "}]}"}) {
        auto read = read_probe_answer(broken);
        ASSERT_FALSE(read) << broken;
        EXPECT_TRUE(read.error().starts_with("unexpected answer: ")) << read.error();
        EXPECT_EQ(read.error().find("json.exception"), std::string::npos) << read.error();
    }
}

TEST(ProbeAnswer, PageRecordsKeepTheirKeyOrder) {
    // The largest 64-bit size is written as a string of decimal digits rather than a JSON number.
    // The keys keep the order title, uploader, duration, thumbnail, site and choices. An absent
    // uploader and an absent size are written as null.
    const VideoProbe probe{"Clip", std::nullopt, 61.0, "https://i.example/t.jpg", "Vimeo",
                           {{"video:1080", "1080p \u00B7 MP4", 18446744073709551615u},
                            audio(std::nullopt)}};
    EXPECT_EQ(to_json(probe).dump(),
              "{\"title\":\"Clip\",\"uploader\":null,\"duration\":61.0,"
              "\"thumbnail\":\"https://i.example/t.jpg\",\"site\":\"Vimeo\",\"choices\":["
              "{\"id\":\"video:1080\",\"label\":\"1080p \u00B7 MP4\",\"size\":\"18446744073709551615\"},"
              "{\"id\":\"audio:mp3\",\"label\":\"Audio only \u00B7 MP3\",\"size\":null}]}");
}

// A minimal tool answer that the fake tool prints for the tests below.
const char* answer = R"({"title": "Clip", "extractor_key": "Generic"})";

// Every refused link, including ones with an uppercase scheme, only spaces or a leading space,
// gives the same "invalid" error.
TEST(MediaProbe, RefusesLinksWithoutTheWebSchemesAndMissingTools) {
    FakeTool tool;
    for (const char* url : {"ftp://video.example/a", "HTTPS://video.example/a", "", "  ",
                            "video.example/watch", " javascript:alert(1)"}) {
        EXPECT_EQ(media_probe(*tool.media(), url),
                  std::unexpected(MediaError{"invalid",
                                             "paste a link that starts with http:// or https://"}))
            << url;
    }
    // Removing ffmpeg alone is enough to report the tools as missing. The tool never ran in either
    // check, so both refusals come before any run.
    fs::remove(tool.tools() / "ffmpeg" / "ffmpeg");
    EXPECT_EQ(media_probe(*tool.media(), "https://video.example/a"),
              std::unexpected(MediaError{"tools_missing", "video tools are not installed"}));
    EXPECT_FALSE(tool.ran());
}

TEST(MediaProbe, ProbesTheTrimmedLinkInJsonMode) {
    FakeTool tool;
    tool.behave(std::string("printf '%s' '") + answer + "'; exit 0");
    // Surrounding spaces, tabs and newlines are trimmed away before the link is checked and passed
    // to the tool.
    auto probe = media_probe(*tool.media(), " \t https://video.example/watch?v=1 \n");
    ASSERT_TRUE(probe) << probe.error().message;
    EXPECT_EQ(probe->title, "Clip");
    EXPECT_EQ(probe->site, "Generic");
    // The link comes after "--", so it can never be read as an option.
    EXPECT_EQ(tool.args(),
              (std::vector<std::string>{"--ignore-config", "-J", "--no-playlist", "--no-warnings",
                                        "--encoding", "utf-8", "--",
                                        "https://video.example/watch?v=1"}));
    EXPECT_EQ(tool.read("folder.log"), tool.tools().string() + "\n");
    EXPECT_EQ(tool.read("encoding.log"), "utf-8");
}

// With cookies remembered for the site, the run gets a cookie file before "--", and the file
// is gone once the probe has answered, whatever the answer.
TEST(MediaProbe, RememberedCookiesGoToTheRunAndAreDeletedAfter) {
    struct Case {
        const char* name;
        std::string behaviour;
        std::optional<std::string> title;  // none: the probe fails with this message start
        std::string message_start = "";
    };
    // The same sign-in refusal gets the browser sign-in message only because cookies went along. A
    // non-JSON answer fails with the reader's "unexpected answer: " prefix.
    const Case cases[] = {
        {"success", std::string("printf '%s' '") + answer + "'; exit 0", "Clip"},
        {"sign-in refused",
         "echo 'WARNING: [youtube] x' >&2; echo 'ERROR: [youtube] x: Sign in to confirm' >&2; exit 1",
         std::nullopt,
         "The site refused this download even with your browser sign-in. Make sure you can "
         "play it in your browser."},
        {"not JSON", "echo 'Clip'; exit 0", std::nullopt, "unexpected answer: "},
    };
    for (const Case& c : cases) {
        FakeTool tool;
        tool.behave(c.behaviour);
        remember_video_cookies(*tool.media(), "https://www.video.example/other", "sid=1");
        auto probe = media_probe(*tool.media(), "https://www.video.example/watch?v=1");
        if (c.title) {
            ASSERT_TRUE(probe) << c.name << ": " << probe.error().message;
            EXPECT_EQ(probe->title, *c.title) << c.name;
        } else {
            ASSERT_FALSE(probe) << c.name;
            EXPECT_EQ(probe.error().code, "probe_failed");
            EXPECT_TRUE(probe.error().message.starts_with(c.message_start))
                << c.name << ": " << probe.error().message;
        }
        const std::vector<std::string> args = tool.args();
        // There are ten arguments: the eight of a plain probe plus "--cookies" and its path. Those
        // two sit at indexes 6 and 7, just before "--".
        ASSERT_EQ(args.size(), 10u) << c.name;
        EXPECT_EQ(args[6], "--cookies");
        EXPECT_EQ(fs::path(args[7]).parent_path(), tool.tools() / ".tmp");
        EXPECT_EQ(args[8], "--");
        // One Netscape line per cookie: domain, subdomains TRUE, path /, secure TRUE, expiry 0,
        // then name and value.
        EXPECT_EQ(tool.read("cookie-content.log"),
                  "# Netscape HTTP Cookie File\n.video.example\tTRUE\t/\tTRUE\t0\tsid\t1\n");
        EXPECT_EQ(tool.cookie_files(), 0u) << c.name;
    }
}

TEST(MediaProbe, WithoutCookiesAFailureExplainsTheWholeErrorText) {
    FakeTool tool;
    // The expected message comes from the "Unsupported URL" line, even though a later error line
    // mentions login.
    tool.behave(
        "echo 'WARNING: Falling back on generic information extractor' >&2\n"
        "echo 'ERROR: Unsupported URL: https://video.example/' >&2\n"
        "echo 'ERROR: second line login' >&2; exit 1");
    EXPECT_EQ(media_probe(*tool.media(), "https://video.example/"),
              std::unexpected(MediaError{"probe_failed", "No video was found at this link."}));
}

// A run that has not ended 90 seconds (of the injected clock) after its start is ended with
// everything it started.
TEST(MediaProbe, ARunPastTheTimeLimitIsEnded) {
    base::FakeClock clock;
    FakeTool tool(clock);
    // The pid is written to a temporary name and then renamed, so the stepper never reads a partly
    // written pid. "wait" keeps the fake tool alive as long as its background sleep.
    tool.behave(R"(sleep 1000 & echo $! > "$here/grandchild.tmp"; mv "$here/grandchild.tmp" "$here/grandchild"; wait)");
    remember_video_cookies(*tool.media(), "https://video.example/", "sid=1");
    // The clock is moved only after the grandchild exists and the probe is waiting on the clock.
    // 89 seconds leaves the run alive, and the next second reaches the 90-second limit.
    std::jthread stepper([&] {
        if (test::wait_for([&] { return fs::exists(tool.tools() / "grandchild"); }) &&
            test::wait_for([&] { return clock.sleepers() > 0; })) {
            clock.advance(89s);
            clock.advance(1s);
        }
    });
    auto probe = media_probe(*tool.media(), "https://video.example/watch");
    stepper.join();
    EXPECT_EQ(probe, std::unexpected(MediaError{"probe_failed", "the site took too long to answer"}));
    // Only the first line of the file holds the pid.
    std::string pid = tool.read("grandchild");
    pid = pid.substr(0, pid.find('\n'));
    // The background sleep the tool started must end too, not just the tool.
    EXPECT_TRUE(test::wait_for([&] { return testing::process_ended(pid); }));
    // The cookie file is deleted even when the run is ended for taking too long.
    EXPECT_EQ(tool.cookie_files(), 0u);
}

}  // namespace
}  // namespace quillo::desktop::media
