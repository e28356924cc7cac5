#pragma once
// Debian's own yt-dlp and FFmpeg in a tools folder of a sandbox, and a loopback server of the
// sandbox's "www" folder with media that FFmpeg makes for the test: a short MP4 (always), and
// on request an HTML page that shows it, a DASH manifest with two pictures and one sound, and
// an HLS stream. Everything is small, so that a download takes a second or two.

#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/video_backend.h"
#include "desktop/media/media.h"
#include "platform/child_process.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::media::testing {

// Runs a program to its end; its exit code, or -1 when it could not be run.
inline int run(std::vector<std::string> args, std::string* output = nullptr) {
    auto child = platform::ChildProcess::start({args[0], args, {}});
    if (!child) return -1;
    auto keep = [&](platform::ChildStream stream, std::string_view bytes) {
        if (output != nullptr && stream == platform::ChildStream::Output) output->append(bytes);
    };
    if (!child->read_output(keep, platform::ChildProcess::ReadUntil::AllClosed)) return -1;
    auto exit = child->wait();
    return exit ? exit->code : -1;
}

class LoopbackFiles {
  public:
    explicit LoopbackFiles(const std::filesystem::path& root) {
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

class DebianTools {
  public:
    DebianTools() {
        for (const char* program : {"/usr/bin/yt-dlp", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"}) {
            EXPECT_TRUE(std::filesystem::exists(program)) << program << " is installed by scripts/setup";
        }
        std::filesystem::create_directories(box / "www");
        make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi", "-i",
              "sine=frequency=440", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
              "aac", "-shortest", (box / "www" / "clip.mp4").string()});
        std::filesystem::create_directories(box / "tools" / "ffmpeg");
        std::filesystem::create_symlink("/usr/bin/yt-dlp", box / "tools" / "yt-dlp");
        std::filesystem::create_symlink("/usr/bin/ffmpeg", box / "tools" / "ffmpeg" / "ffmpeg");
        std::filesystem::create_symlink("/usr/bin/ffprobe", box / "tools" / "ffmpeg" / "ffprobe");
        media = new_media_state(box.path());
        EXPECT_TRUE(tools_installed(*media));
        server.emplace(box / "www");
        link = server->url("/clip.mp4");
    }

    // "page.html": a page whose one video is clip.mp4.
    std::string page() const {
        box.write_file("www/page.html",
                       "<!DOCTYPE html><html><head><title>Clip page</title></head><body>"
                       "<video controls src=\"clip.mp4\"></video></body></html>");
        return server->url("/page.html");
    }

    // "dash/clip.mpd": 4 s in fragments of half a second, the picture 240 and 120 high, the
    // sound apart.
    std::string dash() const {
        std::filesystem::create_directories(box / "www" / "dash");
        make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi", "-i",
              "sine=frequency=440", "-t", "4", "-map", "0:v", "-map", "0:v", "-map", "1:a",
              "-c:v", "libx264", "-pix_fmt", "yuv420p", "-s:v:0", "320x240", "-s:v:1", "160x120",
              "-g", "5", "-c:a", "aac", "-seg_duration", "0.5", "-adaptation_sets",
              "id=0,streams=v id=1,streams=a", "-f", "dash",
              (box / "www" / "dash" / "clip.mpd").string()});
        return server->url("/dash/clip.mpd");
    }

    // "hls/clip.m3u8": 4 s of picture and sound in segments of half a second.
    std::string hls() const {
        std::filesystem::create_directories(box / "www" / "hls");
        make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi", "-i",
              "sine=frequency=440", "-t", "4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g",
              "5", "-c:a", "aac", "-hls_time", "0.5", "-hls_playlist_type", "vod", "-f", "hls",
              (box / "www" / "hls" / "clip.m3u8").string()});
        return server->url("/hls/clip.m3u8");
    }

    // A job of `video_link` into the folder of that name in the sandbox.
    core::VideoJob job(const std::string& media_format, const std::string& folder,
                       std::optional<std::string> video_link = std::nullopt) const {
        core::VideoJob job;
        job.rate_limit = 10'000'000;
        job.link = video_link.value_or(link);
        job.destination = box / folder;
        job.media_format = media_format;
        std::filesystem::create_directories(job.destination);
        return job;
    }

    // The picture's height in a file, by ffprobe; 0 when it cannot be read.
    static int picture_height(const std::filesystem::path& file) {
        std::string out;
        if (run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=height", "-of", "csv=p=0", file.string()},
                &out) != 0) {
            return 0;
        }
        try {
            return std::stoi(out);
        } catch (const std::exception&) {
            return 0;
        }
    }

    test::Sandbox box;
    std::shared_ptr<Media> media;
    std::optional<LoopbackFiles> server;
    std::string link;

  private:
    static void make(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"});
        EXPECT_EQ(run(args), 0) << args.back();
    }
};

}  // namespace quillo::desktop::media::testing
