// Debian's own yt-dlp and FFmpeg driven by our probe and our job, against a loopback server
// that serves an MP4 made by FFmpeg for the test: an argument or a cookie file that the real
// tool refuses fails here.

#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "desktop/media/video_job.h"
#include "desktop/media/video_probe.h"
#include "platform/child_process.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::media {
namespace {

namespace fs = std::filesystem;

// Runs a program to its end; its exit code, or -1 when it could not be run.
int run(std::vector<std::string> args) {
    auto child = platform::ChildProcess::start({args[0], args, {}});
    if (!child) return -1;
    auto ignore = [](platform::ChildStream, std::string_view) {};
    if (!child->read_output(ignore, platform::ChildProcess::ReadUntil::AllClosed)) return -1;
    auto exit = child->wait();
    return exit ? exit->code : -1;
}

class LoopbackFiles {
  public:
    explicit LoopbackFiles(const fs::path& root) {
        server_.set_mount_point("/", root.string());
        // Listening from here on: a request made before the thread runs waits in the backlog.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
    }
    ~LoopbackFiles() { server_.stop(); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::jthread thread_;
};

TEST(VideoSmoke, DebiansToolsProbeAndDownloadAnMp4) {
    for (const char* program : {"/usr/bin/yt-dlp", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"}) {
        ASSERT_TRUE(fs::exists(program)) << program << " is installed by scripts/setup";
    }
    test::Sandbox box;
    fs::create_directories(box / "www");
    ASSERT_EQ(run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f",
                   "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi", "-i",
                   "sine=frequency=440", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                   "-c:a", "aac", "-shortest", (box / "www" / "clip.mp4").string()}),
              0);
    fs::create_directories(box / "tools" / "ffmpeg");
    fs::create_symlink("/usr/bin/yt-dlp", box / "tools" / "yt-dlp");
    fs::create_symlink("/usr/bin/ffmpeg", box / "tools" / "ffmpeg" / "ffmpeg");
    fs::create_symlink("/usr/bin/ffprobe", box / "tools" / "ffmpeg" / "ffprobe");
    LoopbackFiles server(box / "www");
    const std::string link = server.url("/clip.mp4");
    auto media = new_media_state(box.path());
    ASSERT_TRUE(tools_installed(*media));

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
        core::VideoJob job;
        job.rate_limit = 10'000'000;
        job.link = link;
        job.destination = box / ("downloads-" + c.extension.substr(1));
        job.media_format = c.media_format;
        job.cookie_context = core::CookieContext{cookie_key(link).value_or(""), "sid=abc"};
        fs::create_directories(job.destination);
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

}  // namespace
}  // namespace quillo::desktop::media
