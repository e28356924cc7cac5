/*
 * Tests the once-a-day self-update of the yt-dlp tool: when a check is due, what blocks it, how a
 * failing or hung updater is handled, and the background task that repeats the checks. Each test
 * builds a Scene holding a download manager on its own database, a fake yt-dlp that logs how it
 * was run, and a fake clock that the checks read. Downloads in the manager never finish on their
 * own. A started download therefore stays running until it is paused or stopped, which lets a test
 * hold a video download open while it calls check_once.
 */
#include "desktop/media/self_update.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "core/add.h"
#include "core/control.h"
#include "core/outcome.h"
#include "core/queue.h"
#include "core/settings.h"
#include "core/video_backend.h"
#include "desktop/media/tests/fake_tool.h"
#include "platform/protect.h"

namespace quillo::desktop::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTool;
using testing::process_ended;

// Seconds in a day, because stored times and the scene's clock are in whole seconds.
constexpr std::int64_t day = 86400;

// Downloads that run until they are stopped: the ordinary ones in place of the engine, the
// video ones in place of yt-dlp.
class Endless final : public core::VideoBackend {
  public:
    core::VideoTask start_video(core::VideoJob, std::shared_ptr<engine::TransferProgress>,
                                core::VideoReportHandle,
                                runtime::CancellationToken cancel) override {
        // The task blocks until it is canceled and then reports the cancellation, so the download
        // counts as running for as long as the test wants.
        return [cancel]() -> std::expected<fs::path, engine::DownloadError> {
            wait_for_cancel(cancel);
            return std::unexpected(engine::DownloadError::Canceled{});
        };
    }
    static void wait_for_cancel(const runtime::CancellationToken& cancel) {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        // The predicate never holds, so the wait returns only once a stop is requested on the
        // token. The mutex and condition variable are local because nothing else ever notifies
        // them.
        cv.wait(lock, cancel.token(), [] { return false; });
    }
};

// A fake yt-dlp in a data folder with its manager; the checks read `clock`, the manager runs
// on the system clock, so the fake clock's only sleepers are the task's own waits.
class Scene {
  public:
    Scene() {
        core::ManagerEnvironment env;
        env.protector = std::make_shared<platform::KeyFileProtector>(tool_.box().path());
        // Ordinary downloads block in the same way as the video ones.
        env.runner = [](std::shared_ptr<const engine::Engine>, engine::DownloadJob,
                        std::shared_ptr<engine::DownloadSink>,
                        std::shared_ptr<engine::TransferProgress>,
                        runtime::CancellationToken cancel) -> core::TaskOutcome {
            Endless::wait_for_cancel(cancel);
            return std::unexpected(engine::DownloadError::Canceled{});
        };
        auto opened = core::open_manager(tool_.box() / "quillo.db", {}, env);
        EXPECT_TRUE(opened) << core::manager_error_text(opened.error());
        manager_ = std::move(*opened);
        // Video downloads go to Endless, so a download with a media format also stays running.
        core::set_video_backend(*manager_, std::make_shared<Endless>());
    }

    UpdateCheck check() { return check_once(*manager_, *tool_.media(), clock_, {}); }
    void store(std::optional<std::string> value) {
        ASSERT_TRUE(core::set_app_setting(*manager_, last_update_setting, value));
    }
    std::optional<std::string> stored() {
        auto value = core::get_app_setting(*manager_, last_update_setting);
        EXPECT_TRUE(value);
        // A failed read is reported as a test failure and is then treated as no stored value.
        return value ? *value : std::nullopt;
    }
    // The stored setting and these helpers count seconds, while the fake clock counts
    // milliseconds.
    void set_now(std::int64_t unix_seconds) { clock_.set_unix_ms(unix_seconds * 1000); }
    std::int64_t now() const { return clock_.now_unix_ms() / 1000; }
    // Whether the fake ran (with "-U" alone, no configuration file read) since the last call.
    bool updater_ran() {
        if (!tool_.ran())
            return false;
        // Besides the arguments, the fake logs the folder it ran in and its text encoding, which
        // must be the tools folder and UTF-8.
        EXPECT_EQ(tool_.args(), (std::vector<std::string>{"--ignore-config", "-U"}));
        EXPECT_EQ(tool_.read("folder.log"), tool_.tools().string() + "\n");
        EXPECT_EQ(tool_.read("encoding.log"), "utf-8");
        // Removing the argument log is what makes the next call report only a later run.
        fs::remove(tool_.tools() / "args.log");
        return true;
    }
    base::Uuid add(const std::string& link, std::optional<std::string> format) {
        core::AddOptions options;
        options.media_format = std::move(format);
        auto id = core::add_download(*manager_, link, tool_.downloads(), options);
        EXPECT_TRUE(id);
        // Waits until the manager reports the download as running, so the next check sees it.
        EXPECT_TRUE(test::wait_for([&] { return core::is_running(*manager_, *id); }));
        return *id;
    }

    base::FakeClock clock_;
    FakeTool tool_;
    std::shared_ptr<core::DownloadManager> manager_;
};

TEST(ToolSelfUpdate, DueOnceADayByTheStoredTime) {
    Scene scene;
    const std::int64_t now = scene.now();
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        std::int64_t now;
        UpdateCheck expected;
    };
    // Stored texts that do not parse as a time, including a minus sign and the empty text, make
    // the check due, while a leading plus sign is read as the number after it. A check is due
    // exactly one day after the stored time. A stored time ahead of the clock stays not due until
    // a day past it: with stored now+5000, the time now+5000+day-1 is too early and now+5000+day
    // is due.
    const Case cases[] = {
        {"never updated", std::nullopt, now, UpdateCheck::Updated},
        {"not a number", "abc", now, UpdateCheck::Updated},
        {"a minus sign", "-5", now, UpdateCheck::Updated},
        {"empty", "", now, UpdateCheck::Updated},
        {"a plus sign, a second early", "+42", 42 + day - 1, UpdateCheck::TooEarly},
        {"a plus sign, on time", "+42", 42 + day, UpdateCheck::Updated},
        {"a second early", std::to_string(now - day + 1), now, UpdateCheck::TooEarly},
        {"a day ago", std::to_string(now - day), now, UpdateCheck::Updated},
        {"clock set back", std::to_string(now + 5000), now, UpdateCheck::TooEarly},
        {"clock set back, a second early", std::to_string(now + 5000), now + 5000 + day - 1,
         UpdateCheck::TooEarly},
        {"clock set back, then a day past", std::to_string(now + 5000), now + 5000 + day,
         UpdateCheck::Updated},
    };
    for (const Case& c : cases) {
        // The one scene is reused, so each case first sets its own stored value and time.
        scene.store(c.stored);
        scene.set_now(c.now);
        EXPECT_EQ(scene.check(), c.expected) << c.what;
        const bool updated = c.expected == UpdateCheck::Updated;
        EXPECT_EQ(scene.updater_ran(), updated) << c.what;
        // The time of the check, read before the run.
        EXPECT_EQ(scene.stored(), updated ? std::optional(std::to_string(c.now)) : c.stored)
            << c.what;
    }
}

TEST(ToolSelfUpdate, AFailedUpdateIsTriedAgainAndWritesNothing) {
    Scene scene;
    // A stored time of 5 is long past, so the check is due.
    scene.store("5");
    scene.tool_.behave("echo 'ERROR: Unable to write to the file' >&2; exit 1\n");
    // A nonzero exit makes the check fail after the updater ran. The stored time stays as it was,
    // so the next check tries again.
    EXPECT_EQ(scene.check(), UpdateCheck::Failed);
    EXPECT_TRUE(scene.updater_ran());
    EXPECT_EQ(scene.stored(), "5");

    scene.tool_.behave("exit 0\n");
    EXPECT_EQ(scene.check(), UpdateCheck::Updated);
    EXPECT_TRUE(scene.updater_ran());
    EXPECT_EQ(scene.stored(), std::to_string(scene.now()));
}

TEST(ToolSelfUpdate, WaitsForVideoDownloadsAndInstalledTools) {
    Scene scene;
    fs::remove(scene.tool_.tools() / "ffmpeg/ffmpeg");
    // With ffmpeg missing, the tools are not installed and the updater is never started.
    EXPECT_EQ(scene.check(), UpdateCheck::NotInstalled);
    EXPECT_FALSE(scene.updater_ran());
    scene.tool_.box().write_file("tools/ffmpeg/ffmpeg", "");

    const auto video = scene.add("https://video.example/watch", "video:720");
    // A running video download makes the check busy, and nothing is stored.
    EXPECT_EQ(scene.check(), UpdateCheck::Busy);
    EXPECT_FALSE(scene.updater_ran());
    EXPECT_EQ(scene.stored(), std::nullopt);

    ASSERT_TRUE(core::request_stop(*scene.manager_, video, core::StopIntent::Pause));
    ASSERT_TRUE(test::wait_for([&] { return !core::is_running(*scene.manager_, video); }));
    // Once the video download is paused, a running download without a media format does not block
    // the update.
    scene.add("https://files.example/big.iso", std::nullopt);
    EXPECT_EQ(scene.check(), UpdateCheck::Updated);
    EXPECT_TRUE(scene.updater_ran());
}

TEST(ToolSelfUpdate, WaitsForAnInstallationToEnd) {
    Scene scene;
    // Holding the installation lock makes the check on the other thread wait for it.
    auto installing = scene.tool_.media()->install_lock().try_acquire();
    ASSERT_TRUE(installing);
    std::atomic<bool> ended{false};
    // Starts at Failed, so the later comparison passes only if the check ended with Updated.
    UpdateCheck result = UpdateCheck::Failed;
    std::jthread check([&] {
        result = scene.check();
        ended = true;
    });
    // The check is now waiting for the lock and has not yet started the updater.
    ASSERT_TRUE(test::wait_for([&] { return scene.tool_.media()->install_lock().waiting() == 1; }));
    EXPECT_FALSE(scene.updater_ran());
    installing->release();
    ASSERT_TRUE(test::wait_for([&] { return ended.load(); }));
    check.join();
    EXPECT_EQ(result, UpdateCheck::Updated);
    EXPECT_TRUE(scene.updater_ran());
}

// A hung updater would keep every installation waiting: past the limit its whole process
// group is killed, the lock is free again, and nothing is written.
TEST(ToolSelfUpdate, AHungUpdaterIsKilledAtTheTimeLimit) {
    Scene scene;
    // The fake starts a background sleep, records its process id and waits for it, so the updater
    // hangs with a child of its own.
    scene.tool_.behave("sleep 1000 & echo $! > \"$here/child.pid\"; wait\n");
    std::atomic<bool> ended{false};
    // Starts at Updated, so only the check itself can make it Failed.
    UpdateCheck result = UpdateCheck::Updated;
    std::jthread check([&] {
        result = scene.check();
        ended = true;
    });
    ASSERT_TRUE(test::wait_for([&] { return !scene.tool_.read("child.pid").empty(); }));
    const std::string child = scene.tool_.read("child.pid");
    // The check reads the fake clock, so advancing it by the limit is what triggers the kill.
    scene.clock_.advance(self_update_time_limit);
    ASSERT_TRUE(test::wait_for([&] { return ended.load(); }));
    check.join();
    EXPECT_EQ(result, UpdateCheck::Failed);
    // The recorded id ends with the newline that echo wrote. The background child ending shows
    // that the kill reached the whole process group and not only the updater.
    EXPECT_TRUE(test::wait_for([&] { return process_ended(child.substr(0, child.find('\n'))); }));
    EXPECT_EQ(scene.tool_.media()->install_lock().available(), 1u);
    EXPECT_EQ(scene.stored(), std::nullopt);
}

// The task's own rhythm: a minute after the start, then an hour after each check; stopping it
// ends a running updater and joins at once.
TEST(ToolSelfUpdate, TaskChecksOnItsClockAndStopsWhenTold) {
    Scene scene;
    const std::int64_t start = scene.now();
    // The task gets the shared manager and media state, and it runs its waits on the scene's fake
    // clock.
    auto task = ToolSelfUpdate::start(scene.manager_, scene.tool_.media(), scene.clock_);
    ASSERT_TRUE(task) << task.error();
    // One sleeper means the task is waiting out its first delay, so no check has run yet.
    ASSERT_TRUE(test::wait_for([&] { return scene.clock_.sleepers() == 1; }));
    EXPECT_FALSE(scene.updater_ran());
    scene.clock_.advance(self_update_first_delay);
    // Once the time is stored the updater has been reaped; the next wait is the task's.
    ASSERT_TRUE(
        test::wait_for([&] { return scene.stored().has_value() && scene.clock_.sleepers() == 1; }));
    // The stored time is 60 seconds after the start, which is when the first check ran once the
    // first delay was over.
    EXPECT_EQ(scene.stored(), std::to_string(start + 60));
    EXPECT_TRUE(scene.updater_ran());

    // Clearing the stored time makes the next periodic check due.
    scene.store(std::nullopt);
    scene.tool_.behave("sleep 1000 & echo $! > \"$here/child.pid\"; wait\n");
    scene.clock_.advance(self_update_check_period);
    ASSERT_TRUE(test::wait_for([&] { return !scene.tool_.read("child.pid").empty(); }));
    const std::string child = scene.tool_.read("child.pid");

    std::atomic<bool> stopped{false};
    // Stopping runs on its own thread, so a stop that hangs makes the wait below fail instead of
    // blocking the test.
    std::jthread stopper([&] {
        (*task)->stop();
        stopped = true;
    });
    ASSERT_TRUE(test::wait_for([&] { return stopped.load(); }));
    // Stopping killed the hung updater's child and wrote no time.
    EXPECT_TRUE(test::wait_for([&] { return process_ended(child.substr(0, child.find('\n'))); }));
    EXPECT_EQ(scene.stored(), std::nullopt);
}

}  // namespace
}  // namespace quillo::desktop::media
