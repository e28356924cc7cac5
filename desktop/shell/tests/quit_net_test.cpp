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
#include "platform/gio/gio_opener.h"
#include "platform/local_socket.h"
#include "test/support/gate.h"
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
    std::expected<void, std::string> restart(const updates::Succession&, std::stop_token) override {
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

// An opener whose desktop never answers and that never looks at its stop: only the test lets
// it return, once the program has gone.
class StuckOpener final : public platform::Opener {
  public:
    platform::OpenResult open_path(const std::filesystem::path&, std::stop_token) override {
        gate.pass();
        return std::unexpected(std::string("the desktop never answered"));
    }
    platform::OpenResult reveal_path(const std::filesystem::path& path,
                                     std::stop_token stop) override {
        return open_path(path, std::move(stop));
    }
    test::Gate gate;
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
            if (opener_) {
                s.opener = opener_;
            }
            s.end_process = [this] { ++ended_process_; };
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

    // Makes the page's `calls`, quits from the tray as soon as `busy` holds, and expects run()
    // back within 5 s of that. The window layer's thread must run the loop, so the budget is
    // watched from beside it: a quit that hangs aborts the test instead of the whole suite.
    //
    // With `downloads_stop`, the quit takes that long between ending the long commands and
    // ending the loop, as while the downloads stop, and the 5 s count from its start.
    void quit_when(Platform p, const std::vector<std::string>& calls,
                   const std::function<bool()>& busy, const std::string& what,
                   std::chrono::milliseconds downloads_stop = 0ms) {
        std::chrono::steady_clock::time_point quit_at;
        p.on_running = [&](App* app) {
            if (app == nullptr) {
                return;
            }
            manager_ = app->manager();
            for (const std::string& command : calls) {
                (void)gui_->page_calls("main", command, {{"url", "https://video.example/watch"}});
            }
            ASSERT_TRUE(test::wait_for(busy)) << what << " did not begin";
            quit_at = std::chrono::steady_clock::now();
            if (downloads_stop > 0ms) {
                // What the tray's Quit does first.
                app->end_long_commands();
                std::this_thread::sleep_for(downloads_stop);
            }
            gui_->user_clicks_tray_item("quit");
        };
        std::promise<void> ended;
        std::jthread watchdog([done = ended.get_future(), what] {
            if (done.wait_for(30s) != std::future_status::ready) {
                std::fprintf(stderr, "quitting with %s hung\n", what.c_str());
                std::abort();
            }
        });
        EXPECT_EQ(run({"prog"}, std::move(p)), 0) << err_.str();
        ended.set_value();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - quit_at;
        EXPECT_LT(took, 5s) << took.count() << " s";
        std::printf("quit took %.3f s\n", took.count());
    }

    // Quits while an opener call never returns, then lets it return and sees what it held go.
    void quit_with_a_stuck_opener(std::chrono::milliseconds downloads_stop) {
        auto stuck = std::make_shared<StuckOpener>();
        opener_ = stuck;
        std::weak_ptr<StuckOpener> watched = stuck;
        stuck.reset();
        quit_when(
            platform(), {"open_extension_folder"},
            [&] {
                auto opener = watched.lock();
                return opener && opener->gate.waiting() == 1;
            },
            "an opener call that never returns", downloads_stop);
        EXPECT_EQ(ended_process_, 1);
        EXPECT_NE(errors().find("a long command did not end when it was stopped"),
                  std::string::npos)
            << errors();
        // What the call holds goes once it returns, on its own thread, the manager (on this
        // fixture's clock) last; the thread is gone only after that.
        opener_.reset();
        const std::size_t with_it = test::process_threads();
        if (auto opener = watched.lock()) {
            opener->gate.open();
        }
        EXPECT_TRUE(test::wait_for([&] { return test::process_threads() < with_it; }));
        EXPECT_TRUE(watched.expired() && manager_.expired());
    }

    test::LoopbackServer feed_server_;
    // The manager of the last run, which a command left behind may hold after it.
    std::weak_ptr<core::DownloadManager> manager_;
    // The opener of the run, when not the fixture's recording one.
    std::shared_ptr<platform::Opener> opener_;
    std::atomic<int> ended_process_{0};
    // When set, the feed offers an update and its restart runs this.
    std::function<void()> on_restart_;
    std::atomic<int> checks_{0};
    std::ostringstream err_;
};

TEST_F(Quit, EndsPromptlyWithAProbeAnInstallationAndAnUpdateCheckInFlight) {
    quit_when(
        platform(), {"media_probe", "media_install", "check_for_updates"},
        [&] { return probe_runs() && feed_server_.stalled_count() == 1 && checks_ == 1; },
        "long commands in flight");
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
        })) << "no probe ran after the failed restart";
        gui_->user_clicks_tray_item("quit");
    };
    EXPECT_EQ(run({"prog"}, std::move(p)), 0) << err_.str();
}

// An opener call that never returns is left behind: Quit does not wait for it, and the way out
// ends the process before it tears down anything that call may still reach.
TEST_F(Quit, EndsWithinItsLimitWhileAnOpenerCallNeverReturns) {
    ASSERT_NO_FATAL_FAILURE(quit_with_a_stuck_opener(0ms));
}

// The wait for such a call runs while the downloads stop, not after: downloads that take
// seconds to stop and a stuck call together still let Quit end within its 5 s.
TEST_F(Quit, EndsWithinItsLimitWhenTheDownloadsAlsoTakeTheirTimeToStop) {
    ASSERT_NO_FATAL_FAILURE(quit_with_a_stuck_opener(2500ms));
}

// The desktop's own opener against a session bus that takes the connection and never answers:
// Quit ends its wait at once.
TEST_F(Quit, EndsPromptlyWhileTheDesktopsBusNeverAnswers) {
    const auto bus_socket = box_ / "silent-bus";
    auto listener = platform::LocalListener::listen(bus_socket);
    ASSERT_TRUE(listener) << platform::to_string(listener.error());
    std::atomic<int> connections{0};
    std::jthread silent_bus([&, listener = std::move(*listener)](std::stop_token stop) mutable {
        std::vector<platform::LocalStream> held;
        while (auto client = listener.accept(
                   platform::IoWait{stop, &base::system_clock(), base::Clock::SteadyTime::max()})) {
            held.push_back(std::move(*client));
            ++connections;
        }
    });
    // GIO reads these once per process: the folder's one handler is a program that does
    // nothing, and no handler of this machine is ever started from here.
    box_.write_file("desktop-data/applications/quillo-quit-test.desktop",
                    "[Desktop Entry]\nType=Application\nName=Nothing\nExec=/bin/true %f\n"
                    "MimeType=inode/directory;\n");
    box_.write_file("desktop-config/mimeapps.list",
                    "[Default Applications]\ninode/directory=quillo-quit-test.desktop\n");
    std::filesystem::create_directories(resources() / "extension");
    const std::vector<std::pair<std::string, std::filesystem::path>> desktop = {
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_socket.string()},
        {"XDG_DATA_HOME", box_ / "desktop-data"},
        {"XDG_DATA_DIRS", box_ / "desktop-data"},
        {"XDG_CONFIG_HOME", box_ / "desktop-config"},
        {"XDG_CONFIG_DIRS", box_ / "desktop-config"},
    };
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& [name, value] : desktop) {
        const char* was = std::getenv(name.c_str());
        saved.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    opener_ = platform::gio_opener();
    quit_when(
        platform(), {"open_extension_folder"}, [&] { return connections >= 1; },
        "an opener call waiting for the session bus");
    for (const auto& [name, value] : saved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    EXPECT_EQ(ended_process_, 0) << errors();
}

}  // namespace
}  // namespace quillo::desktop::shell::setup_testing
