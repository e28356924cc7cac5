/*
 * Tests the path from a video job's settings to a finished file. Format strings become tool
 * arguments, and the tool's printed numbers are read. VideoMarkers turns the BRINFO, BRL and
 * BRPATH lines the tool prints into a title report, the shared TransferProgress record and the
 * file's path. The VideoJob tests run Media::start_video against FakeTool, driven by the shell
 * text given to behave. They check the argument list, the cookie file, the per-download work
 * folder, how exits, error lines and paths become outcomes, cancelling, and the run through the
 * download manager; DirectJob runs one job without a manager.
 */
#include "desktop/media/video_job.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/add.h"
#include "core/queue.h"
#include "desktop/media/tests/fake_tool.h"
#include "platform/protect.h"

namespace quillo::desktop::media {
namespace {

namespace fs = std::filesystem;
using engine::DownloadError;
using testing::FakeTool;
using Result = std::expected<fs::path, DownloadError>;

// Any "audio:" format gives these arguments; the part after the colon is not looked at, even when
// empty.
const std::vector<std::string> mp3 = {"-f",           "ba/b", "-x", "--audio-format",
                                      "mp3",          "--audio-quality", "0"};

// The height text is passed through exactly as written, so "+720" and "0001080" reach the -S sort
// string unchanged.
std::vector<std::string> video(const std::string& height) {
    return {"-f", "bv*+ba/b", "-S", "res:" + height + ",vcodec:h264,acodec:m4a",
            "--merge-output-format", "mp4/mkv"};
}

// Heights are digits with at most a leading "+" and a value up to 4294967295, the largest 32-bit
// unsigned number, however many leading zeros come first. One more, a "-" sign, a space, a letter
// or an empty height is refused, as is a prefix in another case or without its colon.
TEST(VideoFormat, ArgumentsForEachFormat) {
    struct Case {
        const char* format;
        std::optional<std::vector<std::string>> expected;
    };
    const Case cases[] = {
        {"audio:mp3", mp3},
        {"audio:anything at all", mp3},
        {"audio:", mp3},
        {"video:1080", video("1080")},
        {"video:+720", video("+720")},
        {"video:0001080", video("0001080")},
        {"video:4294967295", video("4294967295")},
        {"video:00000000004294967295", video("00000000004294967295")},
        {"video:4294967296", std::nullopt},
        {"video:", std::nullopt},
        {"video:+", std::nullopt},
        {"video:-1", std::nullopt},
        {"video:10a80", std::nullopt},
        {"video: 1080", std::nullopt},
        {"Audio:mp3", std::nullopt},
        {"audios:mp3", std::nullopt},
        {"audio", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto args = video_format_arguments(c.format);
        if (c.expected) {
            ASSERT_TRUE(args) << c.format;
            EXPECT_EQ(*args, *c.expected) << c.format;
        } else {
            ASSERT_FALSE(args) << c.format;
            // Every refusal carries this same text, which the job later reports as its failure, as
            // the "unknown format" outcome below shows.
            EXPECT_EQ(args.error(), "unknown video format");
        }
    }
}

// read_tool_number accepts the forms a float parser reads, then cuts the fraction: "1234.9" gives
// 1234 and "1.5e3" gives 1500. Negatives, "-inf", "NaN" and underflow give 0; "inf" and anything
// past the 64-bit range give the maximum. Leading or trailing space, hex, a bare exponent, "NA"
// and empty text give no number.
TEST(VideoFormat, NumbersAsTheToolPrintsThem) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"1234", 1234},       {"+12", 12},         {"1234.9", 1234},    {"1.5e3", 1500},
        {"2E2", 200},         {".5", 0},           {"7.", 7},           {"-5", 0},
        {"-inf", 0},          {"inf", max},        {"InFiNiTy", max},   {"NaN", 0},
        {"1e30", max},        {"1e400", max},      {"1e-400", 0},       {"18446744073709551615", max},
        {"NA", std::nullopt}, {"", std::nullopt},  {" 12", std::nullopt}, {"12 ", std::nullopt},
        {"0x10", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt}, {"+-1", std::nullopt},
        {"nan(1)", std::nullopt}, {"1,5", std::nullopt}, {"infinit", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_tool_number(c.text), c.expected) << c.text;
    }
}

// Markers fed one line at a time; what the progress record shows after each.
TEST(VideoMarkers, LinesBecomeTitleSizeAndProgress) {
    constexpr std::uint64_t unknown = engine::TransferProgress::kUnknownTotal;
    struct Step {
        const char* line;
        std::uint64_t received;
        std::uint64_t total;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // First case traced: the announced 1000 is the total, and the picture file climbs to 600. A
    // count dropping to 0 then starts the sound file, so received is 600 plus the new file's count
    // and ends at 1000. In the third case "BRL NA 100" closes the first file at its total of 900
    // and adds 100 to make 1000. "BRL 50" has no total, so the total falls back to the finished
    // 900 while received is 950.
    const Case cases[] = {
        {"picture then sound against a known size",
         {{"BRINFO Clip|1000", 0, 1000},
          {"BRL 0 600", 0, 1000},
          {"BRL 600 600", 600, 1000},
          {"BRL 0 400", 600, 1000},
          {"BRL 400 400", 1000, 1000}}},
        {"unknown total keeps what was there",
         {{"BRINFO Clip|NA", 0, unknown}, {"BRL 300 NA", 300, unknown}, {"BRL 500 2000", 500, 2000}}},
        {"a missing count is 0 and starts a new file",
         {{"BRL 700 900", 700, 900}, {"BRL NA 100", 900, 1000}, {"BRL 50", 950, 900}}},
        {"white space of any kind splits",
         {{"BRL \t 10\u00A0\u2003 20  ", 10, 20}}},
        // Fragments fetched at once make one file's count go up and down: each file counts
        // once, with the most it showed, and received never goes down.
        {"picture and sound by format, fragments at once",
         {{"BRINFO Clip|NA", 0, unknown},
          {"BRL 100 1000 137", 100, 1000},
          {"BRL 40 1000 137", 100, 1000},
          {"BRL 700 1000 137", 700, 1000},
          {"BRL 300 1100 137", 700, 1100},
          {"BRL 1000 1000 137", 1000, 1000},
          {"BRL 0 400 140", 1000, 1400},
          {"BRL 200 400 140", 1200, 1400},
          {"BRL 50 NA 140", 1200, 1000},
          {"BRL 400 400 140", 1400, 1400}}},
        {"a format seen again is the same file, not a new one",
         {{"BRINFO Clip|2000", 0, 2000},
          {"BRL 500 600 hls-1", 500, 2000},
          {"BRL 10 600 hls-1", 500, 2000},
          {"BRL 600 600 hls-1", 600, 2000}}},
        {"not markers",
         {{"brl 5 10", 0, unknown},
          {"BRL", 0, unknown},
          {"BRLX 5 10", 0, unknown},
          {"BRINFOX|5", 0, unknown},
          {"[download]  50% of 10MiB", 0, unknown}}},
    };
    // In the fragments case format 137 ends at 1000, then format 140 adds its own: "BRL 200 400
    // 140" gives 1000 + 200 received and 1000 + 400 total. "BRL 50 NA 140" keeps received at 1200
    // while the total drops to the finished 1000, because that file's size is unknown.
    for (const Case& c : cases) {
        engine::TransferProgress progress;
        // Title reports are not checked here, so the callback does nothing.
        VideoMarkers markers(progress, [](std::string_view, std::optional<std::uint64_t>) {});
        for (const Step& step : c.steps) {
            markers.handle_line(step.line);
            EXPECT_EQ(progress.received.load(), step.received) << c.name << ": " << step.line;
            EXPECT_EQ(progress.total.load(), step.total) << c.name << ": " << step.line;
        }
    }
}

// The title ends at the last "|", so bars inside a title survive. The size goes through
// read_tool_number, so "7.9" gives 7 and "12 MB" gives none while the title is still reported. The
// callback runs once per BRINFO line, and the record's known total matches the reported size.
TEST(VideoMarkers, InfoSplitsAtTheLastBarAndTheLastPathWins) {
    struct Case {
        const char* line;
        std::string title;
        std::optional<std::uint64_t> size;
    };
    const Case cases[] = {
        {"BRINFO A | B | C|42", "A | B | C", 42},
        {"BRINFO No bar at all", "No bar at all", std::nullopt},
        {"BRINFO Odd size|12 MB", "Odd size", std::nullopt},
        {"BRINFO |7.9", "", 7},
    };
    for (const Case& c : cases) {
        engine::TransferProgress progress;
        std::vector<std::pair<std::string, std::optional<std::uint64_t>>> reports;
        VideoMarkers markers(progress, [&](std::string_view title, std::optional<std::uint64_t> size) {
            reports.emplace_back(title, size);
        });
        markers.handle_line(c.line);
        ASSERT_EQ(reports.size(), 1u) << c.line;
        EXPECT_EQ(reports[0].first, c.title);
        EXPECT_EQ(reports[0].second, c.size);
        EXPECT_EQ(progress.known_total(), c.size) << c.line;
    }

    // BRPATH keeps only the latest path, trimmed of surrounding white space but keeping inner
    // spaces; before any BRPATH line there is none.
    engine::TransferProgress progress;
    VideoMarkers markers(progress, [](std::string_view, std::optional<std::uint64_t>) {});
    EXPECT_EQ(markers.file_path(), std::nullopt);
    markers.handle_line("BRPATH /d/first.mp4");
    markers.handle_line("BRPATH   /d/second one.mp4 \t");
    EXPECT_EQ(markers.file_path(), "/d/second one.mp4");
}

// Runs the job of `media` directly, without a manager.
struct DirectJob {
    core::VideoJob job;
    // A fresh random id per job puts each one in its own work folder, even when two jobs share a
    // destination.
    base::Uuid id = base::Uuid::random_v4();
    std::shared_ptr<engine::TransferProgress> progress = std::make_shared<engine::TransferProgress>();
    runtime::CancellationToken cancel;

    // The task returned by start_video runs to its end on the calling thread, so a cancel must
    // come from another thread.
    Result run(Media& media) {
        auto task = media.start_video(job, progress, core::VideoReportHandle{id, nullptr}, cancel);
        return task();
    }
    // The work folder is derived from the destination and the id alone, so a test can name it
    // before the job runs.
    fs::path staging() const { return video_staging_folder(job.destination, id); }
};

DirectJob direct_job(const FakeTool& tool, std::string media_format,
                     std::optional<core::CookieContext> cookies = std::nullopt,
                     std::string link = "https://video.example/a") {
    DirectJob direct;
    direct.job.link = std::move(link);
    direct.job.destination = tool.downloads();
    direct.job.media_format = std::move(media_format);
    direct.job.cookie_context = std::move(cookies);
    return direct;
}

DownloadError external(std::string message, bool retryable) {
    return DownloadError::External{std::move(message), retryable};
}

TEST(VideoJob, RunsTheToolWithTheWholeArgumentList) {
    FakeTool tool;
    // The fake tool writes into $dest, the work folder, and reports that path. The job ends with
    // the file moved into the downloads folder and the work folder gone, and progress ends at 5,
    // the finished file's length, with one worker.
    tool.behave(R"(echo "BRPATH $dest/clip.mp4"; printf 12345 > "$dest/clip.mp4"; exit 0)");
    DirectJob direct =
        direct_job(tool, "video:1080", core::CookieContext{"https://video.example", "sid=abc; pref=1"},
                   "https://video.example/watch?v=-x");
    direct.job.rate_limit = 250000;
    const Result result = direct.run(*tool.media());
    ASSERT_TRUE(result) << engine::format_download_error(result.error());
    EXPECT_EQ(*result, tool.downloads() / "clip.mp4");
    EXPECT_EQ(direct.progress->received.load(), 5u);
    EXPECT_EQ(direct.progress->total.load(), 5u);
    EXPECT_EQ(direct.progress->workers.load(), 1u);

    const std::vector<std::string> args = tool.args();
    // The 34 arguments run from the fixed flags and marker templates through the output name,
    // ffmpeg folder, work folder, format arguments, rate limit and cookie file, and end with "--"
    // before the link, so a link such as "...v=-x" is not read as an option. The cookie file's
    // name is not known in advance, so it is taken from its place at index 31.
    ASSERT_EQ(args.size(), 34u);
    const std::string cookie_file = args[31];
    std::vector<std::string> expected = {
        "--ignore-config", "--no-playlist", "--newline", "--progress", "--no-mtime", "--windows-filenames",
        "--encoding", "utf-8", "-N", "4",
        "--print", "before_dl:BRINFO %(title)s|%(filesize,filesize_approx)s",
        "--print", "after_move:BRPATH %(filepath)s",
        "--progress-template",
        "download:BRL %(progress.downloaded_bytes)s "
        "%(progress.total_bytes,progress.total_bytes_estimate)s %(info.format_id)s",
        "-o", "%(title).150B.%(ext)s",
        "--ffmpeg-location", (tool.tools() / "ffmpeg").string(),
        "-P", direct.staging().string(),
        "-f", "bv*+ba/b", "-S", "res:1080,vcodec:h264,acodec:m4a", "--merge-output-format",
        "mp4/mkv",
        "--limit-rate", "250000",
        "--cookies", cookie_file,
        "--", "https://video.example/watch?v=-x"};
    EXPECT_EQ(args, expected);
    EXPECT_EQ(fs::path(cookie_file).parent_path(), tool.tools() / ".tmp");
    // folder.log holds the tools folder and encoding.log the encoding. The cookie logs hold the
    // file's mode and content, where each "name=value" pair of the cookie header becomes one line
    // for the domain of the context's site.
    EXPECT_EQ(tool.read("folder.log"), tool.tools().string() + "\n");
    EXPECT_EQ(tool.read("encoding.log"), "utf-8");
    EXPECT_EQ(tool.read("cookie-mode.log"), "600\n");
    EXPECT_EQ(tool.read("cookie-content.log"),
              "# Netscape HTTP Cookie File\n"
              ".video.example\tTRUE\t/\tTRUE\t0\tsid\tabc\n"
              ".video.example\tTRUE\t/\tTRUE\t0\tpref\t1\n");
    // The cookie file is deleted, and the work folder is removed once the run succeeds.
    EXPECT_EQ(tool.cookie_files(), 0u);
    EXPECT_FALSE(fs::exists(direct.staging()));
}

TEST(VideoJob, WithoutLimitOrCookiesTheLinkStillComesLast) {
    FakeTool tool;
    DirectJob direct = direct_job(tool, "audio:mp3");
    (void)direct.run(*tool.media());
    const std::vector<std::string> args = tool.args();
    ASSERT_GE(args.size(), 9u);
    // With neither a rate limit nor cookies, the last nine arguments are the seven audio ones,
    // "--" and the link, and no folder for cookie files is made.
    const std::vector<std::string> tail(args.end() - 9, args.end());
    std::vector<std::string> expected = mp3;
    expected.insert(expected.end(), {"--", "https://video.example/a"});
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--limit-rate"), 0);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--cookies"), 0);
    EXPECT_FALSE(fs::exists(tool.tools() / ".tmp"));
}

// How the tool's exit, its error line and its reported path become the job's outcome; the
// cookie file is gone after each.
TEST(VideoJob, OutcomesOfTheToolsRun) {
    struct Case {
        const char* name;
        std::string behaviour;
        // Defaults shared by most cases; tool_ran is false for the failures found before the tool
        // starts.
        std::string media_format = "video:720";
        bool tools = true;
        Result expected;
        bool tool_ran = true;
    };
    // The same message covers every reported path that cannot be believed: none, a folder, a
    // missing file, or a file outside the work folder.
    const std::string not_found = "the video downloaded but its file was not found";
    // The error line decides the retryable flag: the 503 line is transient while "connection lost"
    // in lower case is not. A run killed by a signal, or one with no ERROR line, gets the fallback
    // sentence.
    const Case cases[] = {
        {"finished file", R"(echo "BRPATH $dest/v.mp4"; : > "$dest/v.mp4"; exit 0)", "video:720",
         true, Result(fs::path("DEST/v.mp4"))},
        {"the last path wins",
         R"(echo "BRPATH $dest/a.mp4"; echo "BRPATH $dest/b.mkv"; : > "$dest/b.mkv"; exit 0)",
         "video:720", true, Result(fs::path("DEST/b.mkv"))},
        {"no path reported", "exit 0", "video:720", true,
         std::unexpected(external(not_found, false))},
        {"the path is a folder", R"(echo "BRPATH $dest"; exit 0)", "video:720", true,
         std::unexpected(external(not_found, false))},
        {"the reported file does not exist", R"(echo "BRPATH $dest/nothing.mp4"; exit 0)",
         "video:720", true, std::unexpected(external(not_found, false))},
        // A title with a line break prints a marker of its own: only the download's folder
        // is believed.
        {"a forged path outside the folder",
         R"(printf 'BRINFO x\nBRPATH %s/outside\n|5\n' "$here"; : > "$here/outside"; exit 0)",
         "video:720", true, std::unexpected(external(not_found, false))},
        {"a path through .. out of the folder",
         R"(echo "BRPATH $dest/../escape.mp4"; : > "$dest/../escape.mp4"; exit 0)", "video:720",
         true, std::unexpected(external(not_found, false))},
        {"a 5xx answer may pass",
         R"(echo "ERROR: unable to download video data: HTTP Error 503: Service Unavailable" >&2; exit 1)",
         "video:720", true,
         std::unexpected(external("unable to download video data: HTTP Error 503: Service Unavailable",
                                  true))},
        {"the last error line counts",
         "echo 'ERROR: [x] 1: Connection reset' >&2; echo 'ERROR: [x] 1: Video unavailable' >&2; exit 1",
         "video:720", true, std::unexpected(external("Video unavailable", false))},
        {"lower-case connection is not transient",
         "echo 'ERROR: [x] 1: connection lost' >&2; exit 2", "video:720", true,
         std::unexpected(external("connection lost", false))},
        {"no error line", "echo 'WARNING: hm' >&2; exit 1", "video:720", true,
         std::unexpected(external("The video could not be downloaded.", false))},
        {"killed by a signal", "kill -9 $$", "video:720", true,
         std::unexpected(external("The video could not be downloaded.", false))},
        {"unknown format", "exit 0", "video:tall", true,
         std::unexpected(external("unknown video format", false)), false},
        {"tools missing", "exit 0", "video:720", false,
         std::unexpected(external(
             "Video tools are not installed; open Add > Video to install them", false)),
         false},
    };
    for (const Case& c : cases) {
        FakeTool tool;
        tool.behave(c.behaviour);
        // Removing the ffmpeg program makes the job fail with the install sentence before the tool
        // runs.
        if (!c.tools) fs::remove(tool.tools() / "ffmpeg" / "ffmpeg");
        DirectJob direct =
            direct_job(tool, c.media_format, core::CookieContext{"https://video.example", "sid=1"});
        Result result = direct.run(*tool.media());
        Result expected = c.expected;
        // Expected paths are written as "DEST/name"; only the name is kept and joined to this
        // sandbox's downloads folder.
        if (expected) expected = tool.downloads() / expected->filename();
        EXPECT_EQ(result, expected) << c.name << ": "
                                    << (result ? result->string()
                                               : engine::format_download_error(result.error()));
        EXPECT_EQ(tool.ran(), c.tool_ran) << c.name;
        // The cookie file is gone in every outcome, including failures before the tool starts.
        EXPECT_EQ(tool.cookie_files(), 0u) << c.name;
    }
}

// Two downloads of one title into one folder: each runs in its own work folder and ends on
// its own file, the second under the next free name.
TEST(VideoJob, TwoDownloadsOfOneTitleEndOnTwoFiles) {
    FakeTool tool;
    // The script writes the quality it was given into clip.mp4 in its work folder unless that file
    // is already there. Since each job has its own work folder, the second run writes its 1080
    // text instead of finding the first file. Moving it out then finds clip.mp4 taken, so it ends
    // as "clip (1).mp4".
    tool.behave(R"(for a in "$@"; do case "$a" in res:*) quality="$a";; esac; done
[ -e "$dest/clip.mp4" ] && { echo "[download] clip.mp4 has already been downloaded"; }
[ -e "$dest/clip.mp4" ] || printf '%s' "$quality" > "$dest/clip.mp4"
echo "BRPATH $dest/clip.mp4"; exit 0)");
    DirectJob low = direct_job(tool, "video:360");
    DirectJob high = direct_job(tool, "video:1080");
    const Result first = low.run(*tool.media());
    const Result second = high.run(*tool.media());
    ASSERT_EQ(first, Result(tool.downloads() / "clip.mp4"));
    ASSERT_EQ(second, Result(tool.downloads() / "clip (1).mp4"));
    EXPECT_EQ(tool.box().read_file("downloads/clip.mp4"), "res:360,vcodec:h264,acodec:m4a");
    EXPECT_EQ(tool.box().read_file("downloads/clip (1).mp4"), "res:1080,vcodec:h264,acodec:m4a");
    EXPECT_FALSE(fs::exists(low.staging()));
    EXPECT_FALSE(fs::exists(high.staging()));
}

// A run that stopped leaves its parts in its own work folder: the next run of that download
// goes on from them, while another download of the same title starts afresh.
TEST(VideoJob, ARunGoesOnFromItsOwnWorkFolder) {
    FakeTool tool;
    // A run without clip.part in its work folder writes one and fails with a transient line, and a
    // run that finds it completes it as "begun rest". The other job has another id, so it starts
    // without the part, fails too and keeps its own part.
    tool.behave(R"(if [ -e "$dest/clip.part" ]; then
  { cat "$dest/clip.part"; printf ' rest'; } > "$dest/clip.mp4"; rm "$dest/clip.part"
  echo "BRPATH $dest/clip.mp4"; exit 0
fi
printf begun > "$dest/clip.part"; echo 'ERROR: [x] y: Read timed out.' >&2; exit 1)");
    DirectJob first = direct_job(tool, "video:720");
    DirectJob other = direct_job(tool, "video:720");
    EXPECT_EQ(first.run(*tool.media()),
              Result(std::unexpected(external("Read timed out.", true))));
    EXPECT_EQ(other.run(*tool.media()),
              Result(std::unexpected(external("Read timed out.", true))));
    EXPECT_EQ(first.run(*tool.media()), Result(tool.downloads() / "clip.mp4"));
    EXPECT_EQ(tool.box().read_file("downloads/clip.mp4"), "begun rest");
    EXPECT_FALSE(fs::exists(first.staging()));
    EXPECT_TRUE(fs::exists(other.staging() / "clip.part"));

    // Whatever the other download kept goes when it is discarded; its folder's absence is no
    // failure.
    EXPECT_TRUE(tool.media()->discard_video_files(other.id, other.job.destination));
    EXPECT_FALSE(fs::exists(other.staging()));
    EXPECT_TRUE(tool.media()->discard_video_files(other.id, other.job.destination));
    EXPECT_TRUE(fs::exists(tool.downloads() / "clip.mp4"));
}

// The work folder's name is known in advance: one that someone else put there as a link
// to another folder is refused, and the tool never runs.
TEST(VideoJob, AWorkFolderThatIsALinkIsRefused) {
    FakeTool tool;
    DirectJob direct = direct_job(tool, "video:720");
    fs::create_directories(tool.box() / "elsewhere");
    // The link sits exactly where the work folder will be made, so the job must refuse it before
    // running the tool.
    fs::create_directory_symlink(tool.box() / "elsewhere", direct.staging());
    const Result result = direct.run(*tool.media());
    ASSERT_FALSE(result);
    const auto* failure = result.error().get_if<DownloadError::External>();
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->message.starts_with("cannot make the video's work folder: "))
        << failure->message;
    EXPECT_FALSE(tool.ran());
}

// The user reads the short sentence; the log keeps the tool's own line.
TEST(VideoJob, TheToolsOwnErrorLineStaysInTheLog) {
    FakeTool tool;
    const std::string line =
        "ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found (caused by "
        "<HTTPError 404: 'Not Found'>); please report this issue on  https://a.example/ , "
        "filling out the appropriate issue template. Confirm you are on the latest version "
        "using  yt-dlp -U";
    // The tool's line goes to stderr; the captured log must hold it whole while the result keeps
    // only the short detail.
    tool.behave("echo \"" + line + "\" >&2; exit 1");
    DirectJob direct = direct_job(tool, "video:720");
    ::testing::internal::CaptureStderr();
    const Result result = direct.run(*tool.media());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, Result(std::unexpected(external("HTTP Error 404: Not Found", false))));
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST(VideoJob, AProgramThatCannotStartIsReported) {
    FakeTool tool;
    fs::permissions(tool.tools() / "yt-dlp", fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(tool.tools() / "yt-dlp");
    // The tool is replaced by a file without exec permission, so starting it fails. The message
    // names the program and the OS error and is not retryable, and the cookie file written before
    // the start is still removed.
    tool.box().write_file("tools/yt-dlp", "not a program");  // no exec permission
    DirectJob direct =
        direct_job(tool, "audio:mp3", core::CookieContext{"https://video.example", "a=1"});
    const Result result = direct.run(*tool.media());
    ASSERT_FALSE(result);
    const auto* failure = result.error().get_if<DownloadError::External>();
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->message.starts_with("cannot start yt-dlp: ")) << failure->message;
    EXPECT_NE(failure->message.find("(os error 13)"), std::string::npos) << failure->message;
    EXPECT_FALSE(failure->retryable);
    EXPECT_EQ(tool.cookie_files(), 0u);
}

// Cancelling while the tool runs ends the tool and what it started, and leaves no cookie file.
TEST(VideoJob, CancelEndsTheWholeProcessTree) {
    FakeTool tool;
    // The script prints one progress line, records its own pid and starts a background sleep. It
    // records the sleep's pid through a file renamed into place, so the reader never sees a
    // half-written pid, and the canceller waits for that file before cancelling.
    tool.behave(R"(echo "BRL 10 100"; echo $$ > "$here/tool.pid"
sleep 1000 & echo $! > "$here/grandchild.tmp"; mv "$here/grandchild.tmp" "$here/grandchild"
wait)");
    DirectJob direct =
        direct_job(tool, "video:480", core::CookieContext{"https://video.example", "a=1"});
    std::jthread canceller([&] {
        if (test::wait_for([&] { return fs::exists(tool.tools() / "grandchild"); })) {
            direct.cancel.cancel();
        }
    });
    const Result result = direct.run(*tool.media());
    canceller.join();
    // The cancel gives Canceled rather than a tool failure, keeps the 10 bytes already reported
    // and removes the cookie file.
    EXPECT_EQ(result, Result(std::unexpected(DownloadError::Canceled{})));
    EXPECT_EQ(direct.progress->received.load(), 10u);
    EXPECT_EQ(tool.cookie_files(), 0u);
    // Reads the first line of a pid log; an empty one fails the test.
    auto pid_in = [&](const char* log) {
        std::string text = tool.read(log);
        text = text.substr(0, text.find('\n'));
        EXPECT_FALSE(text.empty()) << log;
        return text;
    };
    EXPECT_TRUE(testing::process_ended(pid_in("tool.pid")));
    // The background sleep is checked by waiting, as it may end a little after the run returns.
    EXPECT_TRUE(test::wait_for([&] { return testing::process_ended(pid_in("grandchild")); }));
}

// Whether this process still has a descriptor on the pipe ("pipe:[inode]").
bool holds_pipe(const std::string& pipe) {
    // Scans the descriptor links under /proc/self/fd; an entry whose link cannot be read gives an
    // empty path and does not match.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() == pipe) return true;
    }
    return false;
}

// A cancel that comes after the tool closed its output is not noticed: the real outcome is
// reported. The cancel is sent once the job has let go of the output pipe.
TEST(VideoJob, ACancelAfterTheOutputClosedKeepsTheRealOutcome) {
    FakeTool tool;
    // The script records its stdout pipe, prints the path and makes the file, closes stdout, and
    // then waits for a "go" file before exiting.
    tool.behave(R"(pipe=$(readlink /proc/$$/fd/1); echo "$pipe" > "$here/pipe.tmp"
mv "$here/pipe.tmp" "$here/pipe"
echo "BRPATH $dest/v.mp4"; : > "$dest/v.mp4"; exec 1>&-
while [ ! -e "$here/go" ]; do sleep 0.01; done; exit 0)");
    DirectJob direct = direct_job(tool, "video:480");
    std::jthread canceller([&] {
        std::string pipe;
        // Waits until the script has named its pipe and this process no longer holds a descriptor
        // on it, so the job has let go of the output.
        const bool closed = test::wait_for([&] {
            if (pipe.empty() && fs::exists(tool.tools() / "pipe")) {
                pipe = tool.read("pipe");
                pipe = pipe.substr(0, pipe.find('\n'));
            }
            return pipe.starts_with("pipe:") && !holds_pipe(pipe);
        });
        if (closed) direct.cancel.cancel();
        // Written whether or not the cancel was sent, so the script always ends.
        tool.box().write_file("tools/go", "");
    });
    const Result result = direct.run(*tool.media());
    canceller.join();
    EXPECT_TRUE(direct.cancel.is_cancelled());
    // The cancel flag is set, yet the result is the file, since the output had ended before the
    // cancel.
    EXPECT_EQ(result, Result(tool.downloads() / "v.mp4"));
}

// The whole road through the manager: the backend installed at set-up, the download's cookie
// reaching the tool, the title and size reported, the file completed; and a failure stored
// with the tool's message. Cookie files of an earlier crash are gone once installed.
TEST(VideoJob, RunsAsTheManagersVideoBackend) {
    FakeTool tool;
    // This cookie file stands for one left by an earlier crash; installing the backend must remove
    // it.
    tool.box().write_file("tools/.tmp/cookies-left-behind.txt", "sid=old");
    tool.behave(R"(echo "BRINFO The clip|4096"; echo "BRL 100 4096"
echo "BRPATH $dest/The clip.mp4"; printf 'data' > "$dest/The clip.mp4"; exit 0)");
    auto protector = std::make_shared<platform::KeyFileProtector>(tool.box().path());
    core::ManagerEnvironment env;
    env.protector = protector;
    // Opens a manager with its database in the sandbox; install_video_backend then has it run
    // video downloads through tool.media().
    auto manager = core::open_manager(tool.box() / "quillo.db", {}, env);
    ASSERT_TRUE(manager) << core::manager_error_text(manager.error());
    core::DownloadManager& m = **manager;
    install_video_backend(m, tool.media());
    EXPECT_EQ(tool.cookie_files(), 0u);

    core::AddOptions options;
    options.media_format = "video:1080";
    // The browser context's cookie header becomes the cookie file the tool reads; its "sid=new" is
    // checked below.
    options.browser_context =
        core::BrowserContext{"https://video.example", {{"cookie", "sid=new"}}};
    auto id = core::add_download(m, "https://video.example/watch", tool.downloads(), options);
    ASSERT_TRUE(id) << core::manager_error_text(id.error());
    // Done once the row exists, no run is active and the row has left Queued.
    auto done = [&] {
        auto row = core::load_download(m, *id);
        return row && !core::is_running(m, *id) &&
               row->state != store::DownloadState::Queued;
    };
    ASSERT_TRUE(test::wait_for(done));
    auto row = core::load_download(m, *id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, store::DownloadState::Completed) << row->reason.value_or("");
    EXPECT_EQ(row->name, "The clip");
    // The finished file's size, not the size the site announced.
    EXPECT_EQ(row->total_bytes, 4u);
    EXPECT_EQ(row->durable_bytes, 4u);
    EXPECT_EQ(row->final_path, tool.downloads() / "The clip.mp4");
    EXPECT_NE(tool.read("cookie-content.log").find("\tsid\tnew\n"), std::string::npos);
    EXPECT_EQ(tool.cookie_files(), 0u);

    tool.behave("echo 'ERROR: [site] 1: This video has been removed' >&2; exit 1");
    // The second download has no browser context, so it runs without cookies.
    options.browser_context.reset();
    auto failed = core::add_download(m, "https://video.example/gone", tool.downloads(), options);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(test::wait_for([&] {
        auto r = core::load_download(m, *failed);
        return r && r->state == store::DownloadState::Failed && !core::is_running(m, *failed);
    }));
    // The stored reason is the tool's detail with the tag, bracket and id cut away.
    EXPECT_EQ(core::load_download(m, *failed)->reason, "This video has been removed");
}

}  // namespace
}  // namespace quillo::desktop::media
