// Quitting the program while its long commands wait, over the fake window layer: a probe whose
// video tool never answers, an installation whose download stalls and an update check whose
// feed never answers. run() must come back within 5 s, and nothing may outlive what it uses
// (the sanitizer build runs this too).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/shell/program.h"
#include "desktop/shell/tests/setup_fixture.h"
#include "test/support/loopback_server.h"

namespace quillo::desktop::shell::setup_testing {
namespace {

using namespace std::chrono_literals;

// A feed that never answers: the check waits until it is stopped, and then takes a moment to
// give up, as a network read does.
class SilentFeed final : public updates::Updater {
  public:
    explicit SilentFeed(std::atomic<int>& checks) : checks_(checks) {}
    std::expected<std::optional<updates::Update>, std::string> check(
        std::stop_token stop) override {
        ++checks_;
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        cv.wait(lock, stop, [] { return false; });
        lock.unlock();
        std::this_thread::sleep_for(200ms);
        return std::unexpected(std::string("the feed did not answer"));
    }
    std::expected<updates::PackageBytes, std::string> download(const updates::Update&,
                                                               std::stop_token) override {
        return std::unexpected(std::string("no package"));
    }
    std::expected<void, std::string> install(std::span<const std::uint8_t>) override {
        return std::unexpected(std::string("no install"));
    }
    std::expected<void, std::string> restart(const updates::Succession&,
                                             std::stop_token) override {
        return std::unexpected(std::string("no restart"));
    }

  private:
    std::atomic<int>& checks_;
};

// A feed that offers an update whose package installs, and whose restart, as the real one,
// has this copy step aside, notes whether the probe's tool was still running, then fails as a
// program that cannot start does and has this copy take everything back.
class RestartingFeed final : public updates::Updater {
  public:
    explicit RestartingFeed(std::function<void()> on_restart)
        : on_restart_(std::move(on_restart)) {}
    std::expected<std::optional<updates::Update>, std::string> check(std::stop_token) override {
        return updates::Update{.version = "9.9.9", .package_url = "", .signature = ""};
    }
    std::expected<updates::PackageBytes, std::string> download(const updates::Update&,
                                                               std::stop_token) override {
        return updates::PackageBytes{1, 2, 3};
    }
    std::expected<void, std::string> install(std::span<const std::uint8_t>) override { return {}; }
    std::expected<void, std::string> restart(const updates::Succession& succession,
                                             std::stop_token stop) override {
        if (succession.step_aside && !succession.step_aside(stop)) {
            return std::unexpected(std::string("this copy did not step aside"));
        }
        on_restart_();
        if (succession.take_back) {
            succession.take_back(stop);
        }
        return std::unexpected(std::string("the new program did not start"));
    }

  private:
    std::function<void()> on_restart_;
};

class Quit : public SetupFixture {
  protected:
    Quit() {
        // Installed tools whose yt-dlp never answers.
        const auto tools = data_folder() / "tools";
        std::filesystem::create_directories(tools / "ffmpeg");
        std::ofstream(tools / "ffmpeg" / "ffmpeg") << "";
        {
            std::ofstream program(tools / "yt-dlp");
            program << "#!/bin/sh\nhere=$(dirname \"$0\")\necho $$ >> \"$here/runs.log\"\n"
                       "exec sleep 600\n";
        }
        std::filesystem::permissions(tools / "yt-dlp", std::filesystem::perms::owner_all);
        // Its checksum list never finishes.
        feed_server_.serve("/yt/SHA2-256SUMS", {.size = 4096});
        feed_server_.push_fault("/yt/SHA2-256SUMS", test::Fault::stall_after(0));
    }

    Platform platform() {
        Platform p;
        p.make_gui =
            [this](const FixedConfig&) -> std::expected<std::shared_ptr<gui::Gui>, std::string> {
            return gui_;
        };
        p.make_services = [this](const std::vector<std::string>&) {
            ShellServices s = services();
            s.updater = [this]() -> std::expected<std::unique_ptr<updates::Updater>, std::string> {
                if (on_restart_) {
                    return std::make_unique<RestartingFeed>(on_restart_);
                }
                return std::make_unique<SilentFeed>(checks_);
            };
            s.tool_releases = {.yt_dlp_folder = feed_server_.url("/yt/"),
                               .ffmpeg_folder = feed_server_.url("/ff/")};
            return s;
        };
        p.single_instance = false;
        p.err = &err_;
        return p;
    }

    bool probe_runs() const {
        return std::filesystem::exists(data_folder() / "tools" / "runs.log");
    }
    // The process ids of the probes' tools, in the order they started.
    std::vector<pid_t> probe_pids() const {
        std::ifstream log(data_folder() / "tools" / "runs.log");
        std::vector<pid_t> pids;
        for (pid_t pid = 0; log >> pid;) {
            pids.push_back(pid);
        }
        return pids;
    }

    test::LoopbackServer feed_server_;
    // When set, the feed offers an update and its restart runs this.
    std::function<void()> on_restart_;
    std::atomic<int> checks_{0};
    std::ostringstream err_;
};

TEST_F(Quit, EndsPromptlyWithAProbeAnInstallationAndAnUpdateCheckInFlight) {
    std::chrono::steady_clock::time_point quit_at;
    auto p = platform();
    p.on_running = [&](App* app) {
        if (app == nullptr) {
            return;
        }
        for (const char* command : {"media_probe", "media_install", "check_for_updates"}) {
            (void)gui_->page_calls("main", command, {{"url", "https://video.example/watch"}});
        }
        ASSERT_TRUE(test::wait_for([&] {
            return probe_runs() && feed_server_.stalled_count() == 1 && checks_ == 1;
        })) << "probe "
            << probe_runs() << ", install " << feed_server_.stalled_count() << ", update check "
            << checks_;
        quit_at = std::chrono::steady_clock::now();
        gui_->user_clicks_tray_item("quit");
    };
    // The window layer's thread must run the loop, so the budget is watched from beside it: a
    // quit that hangs aborts the test instead of the whole suite.
    std::promise<void> ended;
    std::jthread watchdog([done = ended.get_future()] {
        if (done.wait_for(30s) != std::future_status::ready) {
            std::fprintf(stderr, "quitting with long commands in flight hung\n");
            std::abort();
        }
    });
    EXPECT_EQ(run({"prog"}, std::move(p)), 0) << err_.str();
    ended.set_value();
    const auto took = std::chrono::steady_clock::now() - quit_at;
    EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";
    std::printf("quit took %.3f s\n", std::chrono::duration<double>(took).count());
}

// An update's restart ends the long commands first, as Quit does; when the new program does not
// start, they are accepted again.
TEST_F(Quit, AnUpdatesRestartEndsTheLongCommandsFirst) {
    std::atomic<bool> restarted{false};
    std::atomic<bool> tool_running_at_restart{true};
    on_restart_ = [&] {
        const auto pids = probe_pids();
        tool_running_at_restart = pids.empty() || ::kill(pids.front(), 0) == 0;
        restarted = true;
    };
    auto p = platform();
    p.on_running = [&](App* app) {
        if (app == nullptr) {
            return;
        }
        const Json link = {{"url", "https://video.example/watch"}};
        (void)gui_->page_calls("main", "media_probe", link);
        ASSERT_TRUE(test::wait_for([&] { return probe_pids().size() == 1; }));
        (void)gui_->page_calls("main", "check_for_updates", Json::object());
        // This is the main thread, on which the restart has the copy step aside and take
        // everything back: its work is run here while the test waits.
        ASSERT_TRUE(test::wait_for([&] {
            gui_->drain();
            return restarted.load();
        }));
        EXPECT_FALSE(tool_running_at_restart) << "the probe's tool ran on across the restart";
        (void)gui_->page_calls("main", "media_probe", link);
        EXPECT_TRUE(test::wait_for([&] {
            gui_->drain();
            return probe_pids().size() == 2;
        }))
            << "no probe ran after the failed restart";
        gui_->user_clicks_tray_item("quit");
    };
    EXPECT_EQ(run({"prog"}, std::move(p)), 0) << err_.str();
}

}  // namespace
}  // namespace quillo::desktop::shell::setup_testing
