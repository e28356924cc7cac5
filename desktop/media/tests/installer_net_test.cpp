/*
 * Tests of media_install against a loopback release server: a run fetches the yt-dlp checksum list
 * and build, then the FFmpeg list and package, checks each against its listed digest, unpacks
 * FFmpeg and only then replaces the tools folder's programs. Scene joins a sandbox data folder, a
 * clock that never moves, the server and a recorder of events; Release says what the server
 * publishes, and each failure case changes one part of it. A failure must leave the old tools in
 * place and send one error event, and two runs share the install lock and run in turn.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "desktop/media/installer.h"
#include "desktop/media/tests/sha256_text.h"
#include "desktop/media/tests/tar_xz.h"
#include "test/support/loopback_server.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::names_in;
using testing::sha256_hex;

// Installations may run on two threads at once, so each emit and each read of the list takes the
// lock.
class RecordedEvents final : public EventSink {
  public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        // The payload is kept as its JSON text, so expected events compare as strings.
        events_.emplace_back(std::string(event), payload.dump());
    }
    std::vector<std::pair<std::string, std::string>> taken() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// The one event a run sends at its end while the clock stands still: stage done or error, nothing
// received, no total, and the error text or null.
std::pair<std::string, std::string> final_event(const std::optional<std::string>& error) {
    Json payload = {{"stage", error ? "error" : "done"},
                    {"received", 0},
                    {"total", nullptr},
                    {"message", error ? Json(*error) : Json(nullptr)}};
    return {"media_install_progress", payload.dump()};
}

// What the two publishers put in their release folders.
struct Release {
    std::string yt_dlp = "#!/bin/sh\necho \"yt-dlp for Linux $*\"\n";
    std::string package = testing::make_tar_xz(testing::ffmpeg_package());
    // Lines of the lists; empty: the lists that name the files above.
    std::string yt_dlp_list;
    std::string ffmpeg_list;
    // False leaves the FFmpeg list unpublished; the case that sets it expects an HTTP 404 for it.
    bool ffmpeg_list_served = true;

    std::string yt_dlp_list_text() const {
        if (!yt_dlp_list.empty())
            return yt_dlp_list;
        // Builds for other systems are listed with digests of other text, so only the exact
        // yt-dlp_linux line matches the published program; the plain yt-dlp line shows a shorter
        // name is not taken.
        return sha256_hex("windows") + "  yt-dlp.exe\n" + sha256_hex("zip") + "  yt-dlp\n" +
               sha256_hex(yt_dlp) + "  yt-dlp_linux\n" + sha256_hex("mac") + "  yt-dlp_macos\n";
    }
    std::string ffmpeg_list_text() const {
        if (!ffmpeg_list.empty())
            return ffmpeg_list;
        // The Windows package comes first, so a match must be by the exact Linux name, not by
        // position.
        return sha256_hex("win") + "  ffmpeg-master-latest-win64-lgpl-shared.zip\n" +
               sha256_hex(package) + "  ffmpeg-master-latest-linux64-lgpl.tar.xz\n";
    }
};

// A data folder, a release server on loopback, and the events the page would receive. The
// clock never moves, so no progress sample is due: the events are the final ones alone.
class Scene {
  public:
    // box_ and clock_ are declared before media_ and so exist when it is made; the data folder is
    // the sandbox root.
    Scene() : media_(new_media_state(box_.path(), clock_)) {}

    void publish(const Release& release) {
        server_.serve("/yt/SHA2-256SUMS", {.content = release.yt_dlp_list_text()});
        server_.serve("/yt/yt-dlp_linux", {.content = release.yt_dlp});
        if (release.ffmpeg_list_served) {
            server_.serve("/ff/checksums.sha256", {.content = release.ffmpeg_list_text()});
        }
        server_.serve("/ff/ffmpeg-master-latest-linux64-lgpl.tar.xz", {.content = release.package});
    }
    // The base URLs end in a slash; the installer appends file names such as SHA2-256SUMS to them.
    ToolReleases releases() const { return {server_.url("/yt/"), server_.url("/ff/")}; }
    std::expected<void, MediaError> install() {
        return media_install(*media_, events_, releases());
    }

    // An installation as an earlier run left it.
    void install_old_tools() {
        // only-old is in no new package, so its absence after a success shows the ffmpeg folder
        // was replaced whole, not merged.
        box_.write_file("tools/yt-dlp", "old yt-dlp");
        box_.write_file("tools/ffmpeg/ffmpeg", "old ffmpeg");
        box_.write_file("tools/ffmpeg/only-old", "gone after a new installation");
    }
    bool old_tools_in_place() const {
        return box_.read_file("tools/yt-dlp") == "old yt-dlp" &&
               box_.read_file("tools/ffmpeg/ffmpeg") == "old ffmpeg" &&
               box_.read_file("tools/ffmpeg/only-old") == "gone after a new installation";
    }
    // Paths in the order the server first saw them.
    std::vector<std::string> paths_asked() const {
        // A download may make more than one request for a path, as the stalled probe below shows;
        // repeats are dropped so the list gives the order of first requests.
        std::vector<std::string> out;
        for (const auto& request : server_.requests()) {
            if (std::find(out.begin(), out.end(), request.path) == out.end()) {
                out.push_back(request.path);
            }
        }
        return out;
    }

    test::Sandbox box_;
    base::FakeClock clock_;
    std::shared_ptr<Media> media_;
    test::LoopbackServer server_;
    RecordedEvents events_;
};

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    // lstat reports a link's own mode rather than its target's; a missing path gives 0.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(MediaInstall, FirstInstallationOnAMachineWithoutTools) {
    Scene scene;
    const Release release;
    scene.publish(release);
    ASSERT_FALSE(fs::exists(scene.box_ / "tools"));
    ASSERT_FALSE(tools_installed(*scene.media_));

    const auto installed = scene.install();
    ASSERT_TRUE(installed) << installed.error().message;
    const fs::path tools = scene.box_ / "tools";
    EXPECT_EQ(scene.box_.read_file("tools/yt-dlp"), release.yt_dlp);
    EXPECT_EQ(scene.box_.read_file("tools/ffmpeg/ffmpeg"), "ffmpeg program");
    // Only the two programs are left in the tools folder after a first installation: no work
    // folder stays behind.
    EXPECT_EQ(names_in(tools), (std::vector<std::string>{"ffmpeg", "yt-dlp"}));
    EXPECT_EQ(names_in(tools / "ffmpeg"), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
    for (const fs::path& program :
         {tools / "yt-dlp", tools / "ffmpeg/ffmpeg", tools / "ffmpeg/ffprobe"}) {
        EXPECT_EQ(mode_of(program), 0755u) << program;
    }
    EXPECT_TRUE(tools_installed(*scene.media_));
    EXPECT_EQ(scene.events_.taken(), (std::vector{final_event(std::nullopt)}));
    // The yt-dlp files are fetched and checked before any FFmpeg file is asked for.
    EXPECT_EQ(
        scene.paths_asked(),
        (std::vector<std::string>{"/yt/SHA2-256SUMS", "/yt/yt-dlp_linux", "/ff/checksums.sha256",
                                  "/ff/ffmpeg-master-latest-linux64-lgpl.tar.xz"}));
}

TEST(MediaInstall, ReplacesAnEarlierInstallationWhole) {
    Scene scene;
    const Release release;
    scene.publish(release);
    scene.install_old_tools();
    // Leftovers of an earlier failed run in the work folder, and a cookie file that a running job
    // may still read.
    scene.box_.write_file("tools/.staging/ff/left-by-a-failed-run.part", "partial");
    scene.box_.write_file("tools/.tmp/cookies-of-a-running-job.txt", "sid=1");

    const auto installed = scene.install();
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(scene.box_.read_file("tools/yt-dlp"), release.yt_dlp);
    EXPECT_EQ(names_in(scene.box_ / "tools/ffmpeg"),
              (std::vector<std::string>{"ffmpeg", "ffprobe"}));
    // The work folder is removed after a success, while .tmp with its cookie file is left alone.
    EXPECT_FALSE(fs::exists(scene.box_ / "tools/.staging"));
    EXPECT_EQ(scene.box_.read_file("tools/.tmp/cookies-of-a-running-job.txt"), "sid=1");
    EXPECT_EQ(scene.events_.taken(), (std::vector{final_event(std::nullopt)}));
}

// Nothing reaches the tools folder before both tools have arrived, been checked and unpacked;
// the work folder stays for a look at what came.
TEST(MediaInstall, FailuresLeaveTheToolsAsTheyWere) {
    struct Case {
        const char* what;
        std::function<void(Release&)> change;
        // None: the archive reader's own text.
        std::optional<std::string> error;
        bool ffmpeg_asked = true;
    };
    const std::string whole =
        testing::make_tar_xz(testing::ffmpeg_package(test::LoopbackServer::body(5, 0, 256 * 1024)));
    // ffmpeg_asked is false for the two yt-dlp failures: the run stops before the FFmpeg list is
    // fetched.
    const Case cases[] = {
        {"the yt-dlp list has no line for the Linux build",
         [](Release& r) { r.yt_dlp_list = sha256_hex(r.yt_dlp) + "  yt-dlp\n"; },
         "yt-dlp checksum list is missing yt-dlp", false},
        {"yt-dlp does not match its listed digest",
         [](Release& r) { r.yt_dlp_list = sha256_hex("another build") + "  yt-dlp_linux\n"; },
         "yt-dlp failed its safety check (checksum mismatch); try again later", false},
        {"the FFmpeg list is not there", [](Release& r) { r.ffmpeg_list_served = false; },
         "could not reach the download server: file is not available on the server (HTTP 404)"},
        {"the FFmpeg list has only the Windows build",
         [](Release& r) {
             r.ffmpeg_list =
                 sha256_hex(r.package) + "  ffmpeg-master-latest-win64-lgpl-shared.zip\n";
         },
         "FFmpeg checksum list is missing the Linux build"},
        {"the FFmpeg package does not match",
         [](Release& r) {
             r.ffmpeg_list = std::string(64, '0') + "  ffmpeg-master-latest-linux64-lgpl.tar.xz\n";
         },
         "ffmpeg failed its safety check (checksum mismatch); try again later"},
        {"the package holds no ffmpeg, only links and the player",
         [](Release& r) {
             // A link, the player and an entry that climbs out of the package: none of them yields
             // ffmpeg.
             r.package = testing::make_tar_xz({testing::symlink_entry("p/bin/ffmpeg", "/bin/sh"),
                                               {"p/bin/ffplay", "player"},
                                               {"../bin/ffmpeg", "escaped"}});
         },
         "the FFmpeg package did not contain ffmpeg"},
        {"the package is cut off (as published, so its digest matches)",
         [&](Release& r) { r.package = whole.substr(0, whole.size() / 2); }, std::nullopt},
    };
    for (const Case& c : cases) {
        Scene scene;
        Release release;
        c.change(release);
        scene.publish(release);
        scene.install_old_tools();

        const auto installed = scene.install();
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error().code, "install_failed") << c.what;
        const std::string& text = installed.error().message;
        if (c.error) {
            EXPECT_EQ(text, *c.error) << c.what;
        } else {
            EXPECT_FALSE(text.empty()) << c.what;
            EXPECT_NE(text, "the FFmpeg package did not contain ffmpeg") << c.what;
        }
        EXPECT_EQ(scene.events_.taken(), (std::vector{final_event(text)})) << c.what;
        EXPECT_TRUE(scene.old_tools_in_place()) << c.what;
        // The failed run keeps its .staging work folder beside the old tools.
        EXPECT_EQ(names_in(scene.box_ / "tools"),
                  (std::vector<std::string>{".staging", "ffmpeg", "yt-dlp"}))
            << c.what;
        const auto asked = scene.paths_asked();
        EXPECT_EQ(std::find(asked.begin(), asked.end(), "/ff/checksums.sha256") != asked.end(),
                  c.ffmpeg_asked)
            << c.what;
        EXPECT_FALSE(fs::exists(scene.box_ / "tools/.staging/bin")) << c.what;
    }
}

TEST(MediaInstall, FailsWithoutADataFolder) {
    base::FakeClock clock;
    auto media = new_media_state(std::nullopt, clock);
    RecordedEvents events;
    const std::string text =
        "the video tools have no folder: the application's data folder is unknown";
    // The expected text comes from the missing folder alone; the release URLs play no part in it.
    EXPECT_EQ(media_install(*media, events, {"http://127.0.0.1:9/", "http://127.0.0.1:9/"}),
              std::unexpected(MediaError{"install_failed", text}));
    EXPECT_EQ(events.taken(), (std::vector{final_event(text)}));
}

// A second installation waits for the first to end, then runs whole on its own.
TEST(MediaInstall, TwoInstallationsRunOneAfterTheOther) {
    Scene scene;
    const Release release;
    scene.publish(release);
    // The first run of yt-dlp stalls (its probe asks for one byte and passes).
    scene.server_.push_fault("/yt/yt-dlp_linux", test::Fault::stall_after(10));
    // One fault for the probe, which reads one byte and so never reaches the stall, and one for
    // the download, which stalls after ten bytes.
    scene.server_.push_fault("/yt/yt-dlp_linux", test::Fault::stall_after(10));

    std::atomic<int> ended{0};
    std::expected<void, MediaError> first, second;
    std::jthread one([&] {
        first = scene.install();
        ++ended;
    });
    // The first run now holds the install lock and waits on the stalled download.
    ASSERT_TRUE(test::wait_for([&] { return scene.server_.stalled_count() == 1; }));
    std::jthread two([&] {
        second = scene.install();
        ++ended;
    });
    // The second run is blocked on the lock, not yet downloading.
    ASSERT_TRUE(test::wait_for([&] { return scene.media_->install_lock().waiting() == 1; }));
    // List requests made by the first run alone; after both runs the count must be twice this, so
    // the second run fetches everything anew instead of reusing the first run's files.
    const std::size_t one_fetch = scene.server_.requests_for("/yt/SHA2-256SUMS").size();
    EXPECT_GT(one_fetch, 0u);
    // No event is sent while a run is still under way.
    EXPECT_TRUE(scene.events_.taken().empty());

    scene.server_.release_stalls();
    // Both runs must end within 60 seconds of the stalls being released.
    ASSERT_TRUE(test::wait_for([&] { return ended == 2; }, 60s));
    one.join();
    two.join();
    EXPECT_TRUE(first && second);
    EXPECT_EQ(scene.events_.taken(),
              (std::vector{final_event(std::nullopt), final_event(std::nullopt)}));
    EXPECT_EQ(scene.server_.requests_for("/yt/SHA2-256SUMS").size(), 2 * one_fetch);
    EXPECT_TRUE(tools_installed(*scene.media_));
}

}  // namespace
}  // namespace quillo::desktop::media
