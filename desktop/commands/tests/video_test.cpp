// The video and clipboard commands through the dispatch.

#include <gtest/gtest.h>

#include <fstream>

#include "core/settings.h"
#include "desktop/commands/tests/service_fixture.h"
#include "desktop/commands/video.h"

namespace quillo::desktop::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the video and clipboard commands through call with ServiceFixture's sandboxed services, and
// reads the rows and secrets back from the manager's store.
class Video : public testing::ServiceFixture {
  protected:
    void SetUp() override {
        open_services();
        // Added downloads stay queued.
        close_schedule();
    }

    // Passes both arguments untrimmed, so the tests see the command's own trimming and checks.
    CommandAnswer add(const std::string& url, const std::string& format) {
        return call("media_add", {{"url", url}, {"format", format}});
    }

    // The download a successful media_add answered.
    store::DownloadRecord added(const CommandAnswer& answer) {
        // The answer's value is the new id as text; a non-string or unparsable id fails the test
        // and yields a default record.
        const Json id = value(answer);
        EXPECT_TRUE(id.is_string());
        auto parsed = base::Uuid::parse(id.is_string() ? id.get<std::string>() : "");
        EXPECT_TRUE(parsed);
        return parsed ? row(*parsed) : store::DownloadRecord{};
    }

    // Expects the store's secret lookup to succeed; the inner optional is empty when no cookies
    // were attached to that download.
    std::optional<store::SecretRecord> cookies_of(const store::DownloadRecord& record) {
        auto secret = manager_->store->load_secret(record.id);
        EXPECT_TRUE(secret);
        return secret ? *secret : std::nullopt;
    }
};

// Worked: "video:4294967295" is 2^32-1 and passes, while "video:4294967296" is one more and is
// refused. One "+" is allowed; "++", "-", spaces, suffixes, hex and upper case are not.
TEST_F(Video, QualitiesAreTheProbesIdsWrittenExactly) {
    const std::string accepted[] = {"audio:mp3",          "video:1080", "video:4320",
                                    "video:0",            "video:4294967295",
                                    "video:+720"};
    for (const std::string& format : accepted) {
        SCOPED_TRACE(format);
        EXPECT_TRUE(is_media_format(format));
    }
    const std::string refused[] = {"video:",       "video:+",     "video:-5",  "video: 720",
                                   "video:720p",   "video:4294967296",         "VIDEO:720",
                                   "audio:m4a",    "audio:mp3 ",  "video:++1", "",
                                   "video:0x10"};
    for (const std::string& format : refused) {
        SCOPED_TRACE(format);
        EXPECT_FALSE(is_media_format(format));
    }
    // A bad quality comes before a missing folder.
    set_paths(std::nullopt, program_folder());
    EXPECT_EQ(error(add("https://v.test/w", "video:720p")), invalid("unknown quality"));
    EXPECT_EQ(error(add("https://v.test/w", "video:720")),
              (CommandError{"no_folder", "choose a download folder in Settings"}));
}

TEST_F(Video, OnlyWebLinksAreHandedToTheVideoTool) {
    // Option-like text, local paths, an upper-case scheme and empty text all get the same message,
    // and no row is left behind.
    for (const char* link : {"--exec=touch pwned", "file:///etc/passwd", "/home/u/a.mp4",
                             "HTTPS://v.test/w", "not a link", ""}) {
        SCOPED_TRACE(link);
        EXPECT_EQ(error(add(link, "video:1080")),
                  invalid("paste a link that starts with http:// or https://"));
    }
    EXPECT_EQ(manager_->store->count_downloads(), 0U);
}

TEST_F(Video, QueuesANormalDownloadInTheTypesFolderOfTheDefaultFolder) {
    // The spaces and newline around the link are trimmed, "video:+1080" is stored as given, "+"
    // included, and the Video folder is created.
    const store::DownloadRecord video = added(add("  https://v.test/watch?v=1\n", "video:+1080"));
    EXPECT_EQ(video.url, "https://v.test/watch?v=1");
    EXPECT_EQ(video.dest_dir, downloads_folder() / "Video");
    EXPECT_TRUE(fs::is_directory(downloads_folder() / "Video"));
    EXPECT_EQ(video.media_format, "video:+1080");
    EXPECT_EQ(video.state, store::DownloadState::Queued);
    EXPECT_EQ(video.priority, store::Priority::Normal);
    EXPECT_EQ(video.rate_limit, std::nullopt);
    EXPECT_EQ(video.max_workers, std::nullopt);
    EXPECT_EQ(video.requested_name, std::nullopt);
    EXPECT_EQ(cookies_of(video), std::nullopt);

    EXPECT_EQ(added(add("https://v.test/a", "audio:mp3")).dest_dir, downloads_folder() / "Music");

    // With sorting by type off, the default folder itself is the destination.
    ASSERT_TRUE(core::set_app_setting(*manager_, "sort_by_type", "0"));
    EXPECT_EQ(added(add("https://v.test/b", "audio:mp3")).dest_dir, downloads_folder());
    // Two calls with one link are two downloads.
    EXPECT_EQ(added(add("https://v.test/b", "audio:mp3")).dest_dir, downloads_folder());
    EXPECT_EQ(manager_->store->count_downloads(), 4U);
}

TEST_F(Video, TheDefaultFolderMustBeAnExistingFolder) {
    const fs::path file = sandbox_ / "a file";
    std::ofstream(file) << "x";
    // The system would see only the existing folder before the NUL.
    const std::string after_nul = sandbox_.path().string() + std::string("\0/gone", 6);
    // A regular file, a missing path and a path with an embedded NUL are each answered no_folder.
    for (const std::string& setting : {file.string(), (sandbox_ / "gone").string(), after_nul}) {
        SCOPED_TRACE(setting);
        // The system's Downloads folder exists; the setting is used all the same.
        ASSERT_TRUE(core::set_app_setting(*manager_, "default_dir", setting));
        EXPECT_EQ(error(add("https://v.test/w", "video:720")).code, "no_folder");
    }
    // The refused setting was never created as a folder.
    EXPECT_FALSE(fs::exists(sandbox_ / "gone"));
    EXPECT_EQ(manager_->store->count_downloads(), 0U);
}

TEST_F(Video, CookiesOfTheSameSiteGoWithTheDownload) {
    // Cookies are kept per origin: the first add gets the bare host's cookies remembered from
    // another page, the subdomain gets none, and the port makes its own origin.
    media::remember_video_cookies(*media_, "https://v.test/watch?v=other", "sid=1");
    media::remember_video_cookies(*media_, "https://www.v.test/", "sid=www");
    media::remember_video_cookies(*media_, "http://v.test:8080/", "sid=port");
    EXPECT_EQ(cookies_of(added(add("https://v.test/watch?v=1", "video:720"))),
              (store::SecretRecord{"https://v.test", {{"cookie", "sid=1"}}}));
    EXPECT_EQ(cookies_of(added(add("https://m.v.test/watch?v=1", "video:720"))), std::nullopt);
    EXPECT_EQ(cookies_of(added(add("http://v.test:8080/x", "video:720"))),
              (store::SecretRecord{"http://v.test:8080", {{"cookie", "sid=port"}}}));

    // A header the manager refuses to carry refuses the whole add.
    media::remember_video_cookies(*media_, "https://bad.test/", "a=1\r\nX-Evil: 1");
    EXPECT_EQ(error(add("https://bad.test/v", "video:720")).code, "invalid");

    // Half an hour later, the cookies remembered for v.test are no longer attached.
    clock_.advance(1800s);
    EXPECT_EQ(cookies_of(added(add("https://v.test/watch?v=2", "video:720"))), std::nullopt);
}

TEST_F(Video, AFailingStoreIsTheManagersError) {
    // Without the downloads table, the add fails inside the manager and is answered with the
    // storage code.
    exec_sql("DROP TABLE downloads");
    EXPECT_EQ(error(add("https://v.test/w", "video:720")).code, "storage");
}

// The answer is true only once tools/yt-dlp and tools/ffmpeg/ffmpeg are both files; a folder in
// ffmpeg's place still answers false.
TEST_F(Video, ToolsCountOnlyWhenBothAreFiles) {
    const fs::path tools = sandbox_ / "data" / "tools";
    EXPECT_EQ(value(call("media_status")), false);
    fs::create_directories(tools / "ffmpeg");
    std::ofstream(tools / "yt-dlp") << "x";
    EXPECT_EQ(value(call("media_status")), false);
    fs::create_directories(tools / "ffmpeg" / "ffmpeg");
    EXPECT_EQ(value(call("media_status")), false);
    fs::remove(tools / "ffmpeg" / "ffmpeg");
    std::ofstream(tools / "ffmpeg" / "ffmpeg") << "x";
    EXPECT_EQ(value(call("media_status")), true);
}

TEST_F(Video, TheClipboardLinkIsHandedOutOnceWhileRecent) {
    // With nothing copied the answer is null. A copied link is answered once, then null, and a
    // link fifteen seconds old is not answered at all.
    EXPECT_EQ(value(call("clipboard_link")), Json());
    clipboard_->store("https://h.test/a.zip");
    EXPECT_EQ(value(call("clipboard_link")), "https://h.test/a.zip");
    EXPECT_EQ(value(call("clipboard_link")), Json());
    clipboard_->store("https://h.test/b.zip");
    clock_.advance(15s);
    EXPECT_EQ(value(call("clipboard_link")), Json());
}

}  // namespace
}  // namespace quillo::desktop::commands
