// The video road as a user walks it, with Debian's yt-dlp and FFmpeg against loopback sites:
// two qualities of one video, the progress of fragmented formats, a delete after a pause, the
// global limit, and the tool's end when the program is killed.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/add.h"
#include "core/control.h"
#include "core/queue.h"
#include "core/settings.h"
#include "desktop/media/tests/debian_tools.h"
#include "desktop/media/tests/fake_tool.h"
#include "desktop/media/tool_output.h"
#include "desktop/media/video_job.h"
#include "platform/protect.h"
#include "test/support/processes.h"

namespace quillo::desktop::media {
namespace {

namespace fs = std::filesystem;
using store::DownloadState;
using test::names_in;
using testing::DebianTools;

// A manager over the sandbox's database with Debian's tools as its video backend, and a
// download folder "Videos".
struct VideoManager {
    explicit VideoManager(const DebianTools& tools) : folder(tools.box / "Videos") {
        fs::create_directories(folder);
        core::ManagerEnvironment env;
        env.protector = std::make_shared<platform::KeyFileProtector>(tools.box.path());
        auto opened = core::open_manager(tools.box / "quillo.db", {}, env);
        EXPECT_TRUE(opened) << (opened ? "" : core::manager_error_text(opened.error()));
        manager = std::move(*opened);
        install_video_backend(*manager, tools.media);
    }

    base::Uuid add(const std::string& link, const std::string& format,
                   std::optional<std::uint64_t> rate_limit = std::nullopt) {
        core::AddOptions options;
        options.media_format = format;
        options.rate_limit = rate_limit;
        auto id = core::add_download(*manager, link, folder, options);
        EXPECT_TRUE(id) << (id ? "" : core::manager_error_text(id.error()));
        return id ? *id : base::Uuid{};
    }
    store::DownloadRecord row(const base::Uuid& id) {
        auto row = core::load_download(*manager, id);
        EXPECT_TRUE(row);
        return row ? *row : store::DownloadRecord{};
    }
    bool settled(const base::Uuid& id, DownloadState state) {
        return test::wait_for(
            [&] {
                auto row = core::load_download(*manager, id);
                return row && row->state == state && !core::is_running(*manager, id);
            },
            std::chrono::seconds(60));
    }

    fs::path folder;
    std::shared_ptr<core::DownloadManager> manager;
};

TEST(VideoRoad, TwoQualitiesOfOneTitleEndOnTwoFilesOfTheirOwn) {
    DebianTools tools;
    const std::string manifest = tools.dash();
    VideoManager road(tools);
    const fs::path& folder = road.folder;
    const base::Uuid high = road.add(manifest, "video:240");
    const base::Uuid low = road.add(manifest, "video:120");
    ASSERT_TRUE(road.settled(high, DownloadState::Completed)) << road.row(high).reason.value_or("");
    ASSERT_TRUE(road.settled(low, DownloadState::Completed)) << road.row(low).reason.value_or("");

    const fs::path high_file = road.row(high).final_path.value_or("");
    const fs::path low_file = road.row(low).final_path.value_or("");
    EXPECT_NE(high_file, low_file);
    EXPECT_EQ(DebianTools::picture_height(high_file), 240);
    EXPECT_EQ(DebianTools::picture_height(low_file), 120);
    EXPECT_EQ(road.row(high).total_bytes, fs::file_size(high_file));
    const std::vector<std::string> both = {"clip (1).mp4", "clip.mp4"};
    EXPECT_EQ(names_in(folder), both);

    ASSERT_TRUE(core::remove_job(*road.manager, low));
    EXPECT_FALSE(fs::exists(low_file));
    EXPECT_EQ(DebianTools::picture_height(high_file), 240);
}

// The bytes of the site's files whose names hold one of `parts`: what a download of them
// fetches.
std::uint64_t bytes_served(const fs::path& folder, const std::vector<std::string>& parts) {
    std::uint64_t bytes = 0;
    for (const std::string& name : names_in(folder)) {
        for (const std::string& part : parts) {
            if (name.find(part) != std::string::npos) {
                bytes += fs::file_size(folder / name);
                break;
            }
        }
    }
    return bytes;
}

// yt-dlp's own lines for a fragmented format, fetched four fragments at once, read by the
// job's rule: received never goes down and ends within 5 % of what was fetched (the stream
// of HLS is then rewritten into a smaller MP4, whose size the job reports at its end).
TEST(VideoRoad, FragmentedFormatsCountEachFileOnce) {
    DebianTools tools;
    struct Case {
        const char* name;
        std::string link;
        std::uint64_t fetched;
    };
    const std::string dash = tools.dash();
    const std::string hls = tools.hls();
    // The picture 240 high is the first stream of the manifest, the sound the third.
    const Case cases[] = {
        {"DASH, picture and sound apart", dash,
         bytes_served(tools.box / "www" / "dash", {"stream0", "stream2"})},
        {"HLS", hls, bytes_served(tools.box / "www" / "hls", {".ts"})}};
    for (const Case& c : cases) {
        const core::VideoJob job = tools.job("video:240", c.name, c.link);
        const fs::path staging = video_staging_folder(job.destination, base::Uuid::random_v4());
        fs::create_directories(staging);
        auto format = video_format_arguments(job.media_format);
        ASSERT_TRUE(format);
        auto child = platform::ChildProcess::start(
            tool_command(tools.box / "tools", tools.box / "tools" / "yt-dlp",
                         video_download_arguments(job, staging, tools.box / "tools" / "ffmpeg",
                                                  *format, std::nullopt)));
        ASSERT_TRUE(child);

        engine::TransferProgress progress;
        VideoMarkers markers(progress, [](std::string_view, std::optional<std::uint64_t>) {});
        std::vector<std::uint64_t> received;
        std::size_t progress_lines = 0;
        LineReader lines([&](std::string_view line) {
            markers.handle_line(line);
            progress_lines += line.starts_with("BRL ") ? 1 : 0;
            received.push_back(progress.received.load());
        });
        ASSERT_TRUE(child->read_output(
            [&](platform::ChildStream stream, std::string_view bytes) {
                if (stream == platform::ChildStream::Output) lines.feed(bytes);
            },
            platform::ChildProcess::ReadUntil::AllClosed));
        lines.finish();
        ASSERT_EQ(child->wait(), (platform::ChildExit{0, 0})) << c.name;
        ASSERT_TRUE(markers.file_path()) << c.name;

        EXPECT_GT(progress_lines, 4u) << c.name;
        EXPECT_TRUE(std::is_sorted(received.begin(), received.end())) << c.name;
        const auto fetched = static_cast<double>(c.fetched);
        const auto counted = static_cast<double>(received.back());
        EXPECT_NEAR(counted, fetched, fetched * 0.05) << c.name;
    }
}

// A delete after a pause takes everything the download had in its folder; while paused, its
// row shows the bytes it had.
TEST(VideoRoad, DeleteAfterPauseLeavesNothingOfTheDownload) {
    DebianTools tools;
    const std::string manifest = tools.dash();
    VideoManager road(tools);
    const fs::path& folder = road.folder;
    // Slow enough to be paused half-way.
    const base::Uuid id = road.add(manifest, "video:240", 8'000);
    ASSERT_TRUE(test::wait_for(
        [&] {
            auto live = core::live_progress(*road.manager, id);
            return live && live->received > 0;
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(core::pause_job(*road.manager, id));
    ASSERT_TRUE(road.settled(id, DownloadState::Paused));
    const store::DownloadRecord paused = road.row(id);
    EXPECT_GT(paused.durable_bytes, 0u);
    EXPECT_FALSE(names_in(folder).empty());

    ASSERT_TRUE(core::remove_job(*road.manager, id));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

// The global limit holds a video: a page's video of S bytes under a limit of L bytes a second
// takes about S / L seconds from its first bytes to its end.
TEST(VideoRoad, TheGlobalLimitHoldsAVideosRate) {
    DebianTools tools;
    const std::string page = tools.page();
    const double size = static_cast<double>(fs::file_size(tools.box / "www" / "clip.mp4"));
    const double seconds_at_limit = 2.0;
    const auto limit = static_cast<std::uint64_t>(size / seconds_at_limit);
    VideoManager road(tools);
    ASSERT_TRUE(core::store_global_limit(*road.manager, limit));
    const base::Uuid id = road.add(page, "video:240");

    std::optional<std::chrono::steady_clock::time_point> first_bytes;
    ASSERT_TRUE(test::wait_for(
        [&] {
            auto live = core::live_progress(*road.manager, id);
            if (live && live->received > 0 && !first_bytes) {
                first_bytes = std::chrono::steady_clock::now();
            }
            return first_bytes && !live;
        },
        std::chrono::seconds(60)));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *first_bytes).count();
    ASSERT_TRUE(road.settled(id, DownloadState::Completed)) << road.row(id).reason.value_or("");
    EXPECT_TRUE(road.row(id).name.value_or("").starts_with("Clip page")) << *road.row(id).name;
    // Half the time at the limit leaves room for the burst that yt-dlp's pacing allows.
    EXPECT_GE(seconds, seconds_at_limit / 2) << "limit " << limit << " of a " << size << "-byte file";
}

// Every process whose command line names `text`, this one aside.
std::vector<pid_t> processes_naming(const std::string& text) {
    std::vector<pid_t> found;
    for (const pid_t pid : ::quillo::test::process_ids()) {
        if (pid == ::getpid()) continue;
        const std::string name = std::to_string(pid);
        std::ifstream in("/proc/" + name + "/cmdline");
        std::stringstream cmdline;
        cmdline << in.rdbuf();
        if (cmdline.str().find(text) != std::string::npos && !testing::process_ended(name)) {
            found.push_back(pid);
        }
    }
    return found;
}

// A program killed with SIGKILL while yt-dlp waits on a site that does not answer leaves no
// yt-dlp (nor anything it started) running. The program is a copy of the test made by fork.
TEST(VideoRoad, KillNineOfTheProgramLeavesNoToolRunning) {
    DebianTools tools;
    // Takes the connection into its backlog and never answers.
    const int quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(quiet, 8), 0);
    ASSERT_EQ(::getsockname(quiet, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string link =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/quiet.mp4";
    const core::VideoJob job = tools.job("video:240", "Videos", link);

    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        auto progress = std::make_shared<engine::TransferProgress>();
        (void)tools.media->start_video(job, progress, {base::Uuid::random_v4(), nullptr}, {})();
        ::_exit(0);
    }
    // Waiting on the site: connected, which is well after the program set the tool's guard.
    const bool waiting = test::wait_for([&] {
        pollfd pending{quiet, POLLIN, 0};
        return ::poll(&pending, 1, 0) > 0;
    }) && !processes_naming(link).empty();
    ::kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(waiting) << "yt-dlp did not start";
    // The site stays quiet all along: nothing but the program's end may end the tool.
    EXPECT_TRUE(test::wait_for([&] { return processes_naming(link).empty(); }))
        << processes_naming(link).size() << " left running";
    for (const pid_t left : processes_naming(link)) {
        ::kill(left, SIGKILL);
    }
    ::close(quiet);
}

}  // namespace
}  // namespace quillo::desktop::media
