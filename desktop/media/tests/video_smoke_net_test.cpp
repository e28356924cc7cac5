// Debian's own yt-dlp and FFmpeg driven by our probe, our job and our self-update, against a
// loopback server that serves an MP4 made by FFmpeg for the test: an argument or a cookie file
// that the real tool refuses fails here, and so does a configuration file that it obeys.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "desktop/media/self_update.h"
#include "desktop/media/tests/debian_tools.h"
#include "desktop/media/video_job.h"
#include "desktop/media/video_probe.h"
#include "platform/child_process.h"
#include "platform/protect.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::media {
namespace {

namespace fs = std::filesystem;

using testing::DebianTools;

TEST(VideoSmoke, DebiansToolsProbeAndDownloadAnMp4) {
    DebianTools tools;
    auto& media = tools.media;
    const std::string& link = tools.link;
    auto& box = tools.box;

    // The remembered sign-in goes along as a cookie file, which the tool must accept.
    remember_video_cookies(*media, link, "sid=abc; pref=dark");
    auto probe = media_probe(*media, link);
    ASSERT_TRUE(probe) << probe.error().code << ": " << probe.error().message;
    EXPECT_EQ(probe->title, "clip");
    EXPECT_EQ(probe->site, "Generic");
    ASSERT_GE(probe->choices.size(), 2u);
    EXPECT_EQ(probe->choices.back().id, "audio:mp3");

    struct Case {
        std::string media_format;
        std::string extension;
    };
    const Case cases[] = {{probe->choices.front().id, ".mp4"}, {"audio:mp3", ".mp3"}};
    for (const Case& c : cases) {
        core::VideoJob job = tools.job(c.media_format, "downloads-" + c.extension.substr(1));
        job.cookie_context = core::CookieContext{cookie_key(link).value_or(""), "sid=abc"};
        auto progress = std::make_shared<engine::TransferProgress>();
        auto task = media->start_video(job, progress, {}, {});
        auto result = task();
        ASSERT_TRUE(result) << c.media_format << ": "
                            << engine::format_download_error(result.error());
        EXPECT_EQ(*result, job.destination / ("clip" + c.extension)) << c.media_format;
        EXPECT_GT(fs::file_size(*result), 0u);
        EXPECT_EQ(progress->received.load(), fs::file_size(*result));
        EXPECT_EQ(progress->total.load(), fs::file_size(*result));
    }
    EXPECT_TRUE(fs::is_empty(box / "tools" / ".tmp"));
}

// Runs the test in another working folder, as a program started from there.
class WorkingFolder {
  public:
    explicit WorkingFolder(const fs::path& folder) : before_(fs::current_path()) {
        fs::create_directories(folder);
        fs::current_path(folder);
    }
    ~WorkingFolder() { fs::current_path(before_); }

  private:
    fs::path before_;
};

// Sends every https request of our children to a loopback port that refuses it, so that the
// tool's own update check never leaves the machine.
class HttpsRefused {
  public:
    HttpsRefused() {
        // Bound but not listening: a connection is refused at once, and no one else gets the port.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
            ::setenv(name, proxy.c_str(), 1);
        }
    }
    ~HttpsRefused() {
        for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
            ::unsetenv(name);
        }
        ::close(fd_);
    }

  private:
    int fd_ = -1;
};

// yt-dlp obeys a yt-dlp.conf in the -P folder, and without -P one in its working folder. The
// job's -P folder is the user's download folder, and a program may be started from anywhere:
// a file there that would run a command (--exec; --no-simulate makes the probe download, the
// link gives the self-update something to download) is obeyed by no run.
TEST(VideoSmoke, NoRunObeysAConfigurationFileOfTheDownloadOrWorkingFolder) {
    DebianTools tools;
    HttpsRefused offline;
    const fs::path obeyed = tools.box / "obeyed";
    const std::string hostile =
        "--no-simulate\n--exec \"touch '" + obeyed.string() + "'\"\n" + tools.link + "\n";
    const core::VideoJob job = tools.job("audio:mp3", "Music");
    tools.box.write_file("Music/yt-dlp.conf", hostile);
    tools.box.write_file("started-here/yt-dlp.conf", hostile);
    WorkingFolder here(tools.box / "started-here");

    auto progress = std::make_shared<engine::TransferProgress>();
    auto downloaded = tools.media->start_video(job, progress, {}, {})();
    ASSERT_TRUE(downloaded) << engine::format_download_error(downloaded.error());
    EXPECT_EQ(*downloaded, job.destination / "clip.mp3");
    EXPECT_FALSE(fs::exists(obeyed)) << "the video job obeyed the download folder's file";

    auto probe = media_probe(*tools.media, tools.link);
    EXPECT_FALSE(fs::exists(obeyed)) << "the probe obeyed the working folder's file";
    ASSERT_TRUE(probe) << probe.error().code << ": " << probe.error().message;

    core::ManagerEnvironment env;
    env.protector = std::make_shared<platform::KeyFileProtector>(tools.box.path());
    auto manager = core::open_manager(tools.box / "quillo.db", {}, env);
    ASSERT_TRUE(manager) << core::manager_error_text(manager.error());
    // Debian's build cannot update itself: the updater runs and fails.
    EXPECT_EQ(check_once(**manager, *tools.media, base::system_clock(), {}), UpdateCheck::Failed);
    EXPECT_FALSE(fs::exists(obeyed)) << "the self-update obeyed the working folder's file";
}

}  // namespace
}  // namespace quillo::desktop::media
