// The set-up step, the command line's links and the program's fatal starts, over the fake
// window layer and a real manager in a sandbox.

#include "desktop/shell/setup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "core/queue.h"
#include "core/settings.h"
#include "desktop/app/start_at_login.h"
#include "desktop/shell/link_args.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/page_channel.h"
#include "desktop/shell/program.h"
#include "desktop/shell/tests/setup_fixture.h"
#include "platform/io_error.h"
#include "platform/process.h"
#include "runtime/timed_wait.h"

namespace quillo::desktop::shell::setup_testing {
namespace {

using namespace std::chrono_literals;

// A link nobody answers: its download fails or waits, but it is added all the same.
constexpr const char* dead_link = "http://127.0.0.1:9/file.bin";

class SetUp : public SetupFixture {
  protected:
    std::unique_ptr<App> start(std::vector<std::string> args) {
        auto app = std::make_unique<App>(*gui_, std::move(args), services());
        install_command_dispatch(*app);
        refresh_command_context(*app);
        EXPECT_TRUE(gui_->create_window(main_window_spec()));
        auto done = setup_app(*app);
        EXPECT_TRUE(done) << done.error();
        return app;
    }

    std::vector<store::DownloadRecord> jobs(App& app) {
        auto list = core::list_jobs(*app.manager());
        EXPECT_TRUE(list);
        return list ? *list : std::vector<store::DownloadRecord>{};
    }

    bool wait_jobs(App& app, std::size_t count) {
        return test::wait_for([&] { return jobs(app).size() == count; });
    }
};

TEST_F(SetUp, StepsRunInTheirOrder) {
    auto app = start({"/opt/quillo-desktop", dead_link});
    ASSERT_TRUE(wait_note("serve_bridge"));
    ASSERT_TRUE(wait_jobs(*app, 1));

    auto noted = steps();
    // The bridge's thread notes itself whenever it runs; its start is checked below.
    std::erase(noted, "serve_bridge");
    EXPECT_EQ(noted,
              (std::vector<std::string>{
                  "create_window main", "set_default_icon", "show main", "unminimize main",
                  "focus main", "install_browser_integration", "autostart on", "build_tray main"}));
    // The program's icon, every size, for the windows; its largest file for the tray.
    const auto icon = gui_->default_icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size(), program_icon_sizes.size());
    EXPECT_EQ(std::string(icon->back().begin(), icon->back().end()), "a picture of 256 pixels");
    ASSERT_TRUE(gui_->tray());
    EXPECT_EQ(gui_->tray()->icon,
              (resources() / "icons/hicolor/256x256/apps/app.quillo.desktop.png").string());
    EXPECT_TRUE(app->shell_events);
    EXPECT_EQ(app->command_context->clipboard, app->clipboard_links);
    // A failed registration is one line, and the start goes on.
    EXPECT_EQ(errors(), "browser integration unavailable: the browser bridge program is missing\n");
    EXPECT_TRUE(app->bridge_thread.joinable());

    // Registered for the commands and the bridge: the manager, and the video tools as the
    // manager's video backend.
    ASSERT_TRUE(app->state && app->manager());
    EXPECT_FALSE(app->state->hint_shown.load());
    ASSERT_TRUE(app->media());
    EXPECT_EQ(app->media()->tools_folder(), data_folder() / "tools");
    EXPECT_EQ(app->command_context->app, app->state);
    EXPECT_EQ(app->command_context->media, app->media());
    EXPECT_TRUE(app->command_context->check_for_updates);
    // Every context of the run, the last included, keeps the application's registries.
    EXPECT_EQ(app->command_context->probes, app->probes);
    EXPECT_EQ(app->command_context->joined, app->joined);
    {
        std::lock_guard lock(app->manager()->video_backend.mutex);
        EXPECT_EQ(app->manager()->video_backend.backend, app->media());
    }
    EXPECT_TRUE(app->update_checks);
    EXPECT_TRUE(app->tool_update);
    EXPECT_TRUE(std::filesystem::exists(data_folder() / "quillo.db"));
    EXPECT_EQ(std::filesystem::status(data_folder()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // The command-line link: as written, into the Downloads folder, normal priority.
    const auto added = jobs(*app);
    EXPECT_EQ(added[0].url, dead_link);
    EXPECT_EQ(added[0].dest_dir, downloads());
    EXPECT_EQ(added[0].priority, store::Priority::Normal);
    EXPECT_FALSE(added[0].requested_name);

    app->stop();
    EXPECT_EQ(steps().back(), "bridge stopped");
    EXPECT_FALSE(app->bridge_thread.joinable());
}

TEST_F(SetUp, TrayThatCannotBeBuiltFailsTheSetUp) {
    gui_->set_tray_failure(gui::GuiError::no_display);
    App app(*gui_, {"/opt/quillo-desktop"}, services());
    ASSERT_TRUE(gui_->create_window(main_window_spec()));
    auto done = setup_app(app);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "cannot build the tray icon: " +
                                std::string(gui::gui_error_text(gui::GuiError::no_display)));
}

TEST_F(SetUp, WithoutItsIconFilesTheProgramStartsWithTheSystemsIcons) {
    std::filesystem::remove(program_icon_file(resources(), 128));
    std::filesystem::remove(program_icon_file(resources(), 256));
    auto app = start({"/opt/quillo-desktop"});
    EXPECT_FALSE(gui_->default_icon());
    ASSERT_TRUE(gui_->tray());
    EXPECT_EQ(gui_->tray()->icon, "folder-download");
    EXPECT_NE(errors().find("the windows have no icon of their own: cannot read " +
                            program_icon_file(resources(), 128).string() + "\n"),
              std::string::npos)
        << errors();
}

TEST_F(SetUp, InTheBackgroundNoWindowIsShown) {
    auto app = start({"/opt/quillo-desktop", "--background", dead_link});
    ASSERT_TRUE(wait_jobs(*app, 1));
    const auto log = gui_->log();
    EXPECT_EQ(std::ranges::find(log, "show main"), log.end());
    EXPECT_EQ(gui_->is_visible("main"), false);
}

TEST_F(SetUp, ASecondStartAddsItsLinksAndBringsTheWindowForward) {
    auto app = start({"prog", "--background"});
    gui_->clear_log();
    on_second_instance(*app, SecondStart{{"/opt/quillo-desktop", "word", dead_link}, "/elsewhere"});
    ASSERT_TRUE(wait_jobs(*app, 1));
    EXPECT_EQ(jobs(*app)[0].url, dead_link);
    EXPECT_EQ(gui_->log(),
              (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

// A second start's links that cannot go in as asked are not lost without a word: the window
// comes forward, even for a start in the background; a link whose folder cannot be used is
// listed as a failed download that says why, and links the store refuses are offered again in
// the window with its text, and logged.
TEST_F(SetUp, ASecondStartsLinksThatCannotGoInAreShownInTheWindow) {
    auto app = start({"prog", "--background"});
    std::filesystem::remove_all(downloads());
    box_.write_file("home/Downloads", "x");
    gui_->clear_log();
    on_second_instance(*app, SecondStart{{"/opt/quillo-desktop", dead_link, "--background"}, "/"});
    ASSERT_TRUE(wait_jobs(*app, 1));
    EXPECT_EQ(jobs(*app)[0].state, store::DownloadState::Failed);
    EXPECT_EQ(jobs(*app)[0].reason,
              "cannot make the download folder " + downloads().string() + ": " +
                  platform::to_string(platform::io_error_from_errno(ENOTDIR)));
    EXPECT_TRUE(gui_->drain_until([&] { return gui_->is_visible("main") == true; }, 10s));

    std::filesystem::remove(downloads());
    std::filesystem::create_directories(downloads());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_folder() / "quillo.db").c_str(), &db), SQLITE_OK);
    const int made = sqlite3_exec(db,
                                  "CREATE TRIGGER full BEFORE INSERT ON downloads BEGIN SELECT "
                                  "RAISE(ABORT, 'database or disk is full'); END",
                                  nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(made, SQLITE_OK);
    ASSERT_TRUE(gui_->hide("main"));
    const std::string other = "https://127.0.0.1:9/other.iso";
    on_second_instance(*app,
                       SecondStart{{"/opt/quillo-desktop", dead_link, other, "--background"}, "/"});
    const auto refused = [&]() -> std::optional<Json> {
        for (const auto& sent : gui_->emitted()) {
            if (sent.event == event_links_refused) {
                return sent.payload;
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(gui_->drain_until(
        [&] { return refused().has_value() && gui_->is_visible("main") == true; }, 10s));
    const std::string full = "database error: database or disk is full";
    EXPECT_EQ(*refused(), (Json{{"links", {dead_link, other}}, {"message", full}}));
    EXPECT_NE(errors().find("cannot add " + std::string(dead_link) + ": " + full + "\n" +
                            "cannot add " + other + ": " + full + "\n"),
              std::string::npos)
        << errors();
    EXPECT_EQ(jobs(*app).size(), 1u);
}

// A later start with --background (a start at login while the program already runs, or the
// new program of an update meeting a copy that runs) adds its links and leaves the window as
// it is.
TEST_F(SetUp, ASecondStartInTheBackgroundLeavesTheWindowAsItIs) {
    auto app = start({"prog", "--background"});
    gui_->clear_log();
    on_second_instance(*app, SecondStart{{"/opt/quillo-desktop", dead_link, "--background"}, "/"});
    ASSERT_TRUE(wait_jobs(*app, 1));
    EXPECT_EQ(gui_->log(), std::vector<std::string>{});
    EXPECT_EQ(gui_->is_visible("main"), false);
}

TEST_F(SetUp, StartAtLoginFollowsTheSettingAndOnlyZeroTurnsItOff) {
    auto manager = open_store(box_ / "quillo.db");
    ASSERT_TRUE(manager);
    const struct {
        std::optional<std::string> stored;
        bool on;
    } cases[] = {{std::nullopt, true}, {"0", false}, {"1", true}, {"false", true}, {"", true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(core::set_app_setting(**manager, "autostart", c.stored));
        std::vector<std::string> noted;
        NotingAutostart autostart([&](std::string step) { noted.push_back(step); }, std::nullopt);
        std::ostringstream log;
        desktop::sync_autostart(autostart, **manager, log);
        EXPECT_EQ(desktop::autostart_enabled(**manager), c.on);
        EXPECT_EQ(noted, std::vector<std::string>{c.on ? "autostart on" : "autostart off"})
            << c.stored.value_or("(none)");
        EXPECT_EQ(log.str(), "");
    }
}

TEST_F(SetUp, AFailingStartAtLoginIsOneLine) {
    autostart_failure_ = "the autostart folder is read-only";
    auto app = start({"prog", "--background"});
    EXPECT_NE(errors().find("start at login: the autostart folder is read-only\n"),
              std::string::npos);
}

}  // namespace
}  // namespace quillo::desktop::shell::setup_testing

namespace quillo::desktop::shell::setup_testing {
namespace {

// The command line's links against a real manager whose queue is not started.
class ArgumentLinks : public SetupFixture {
  protected:
    void SetUp() override {
        auto opened = open_store(box_ / "quillo.db");
        ASSERT_TRUE(opened);
        manager_ = *opened;
    }
    std::vector<store::DownloadRecord> jobs() {
        auto list = core::list_jobs(*manager_);
        EXPECT_TRUE(list);
        return list ? *list : std::vector<store::DownloadRecord>{};
    }
    std::shared_ptr<core::DownloadManager> manager_;
};

TEST_F(ArgumentLinks, OnlyHttpLinksAreAddedInOrderUnchanged) {
    add_links_from_args(*manager_, TestPaths(downloads()),
                        {"prog", "ftp://127.0.0.1:9/a.bin", "plain", "HTTPS://127.0.0.1:9/B.iso",
                         "http://127.0.0.1:9/c.zip"});
    auto added = jobs();
    ASSERT_EQ(added.size(), 2u);
    // Two links added within one millisecond share a stamp, and the list orders those by id.
    std::ranges::sort(added, {}, &store::DownloadRecord::url);
    EXPECT_EQ(added[0].url, "HTTPS://127.0.0.1:9/B.iso");
    EXPECT_EQ(added[1].url, "http://127.0.0.1:9/c.zip");
    for (const auto& job : added) {
        EXPECT_EQ(job.dest_dir, downloads());
        EXPECT_EQ(job.priority, store::Priority::Normal);
        EXPECT_FALSE(job.media_format);
        EXPECT_FALSE(job.expected_sha256);
    }
}

TEST_F(ArgumentLinks, TheUsersDownloadsFolderIsMadeWhenMissing) {
    const auto downloads = box_ / "new home" / "Downloads";
    add_links_from_args(*manager_, TestPaths(downloads), {"prog", dead_link});
    const auto added = jobs();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].dest_dir, downloads);
    EXPECT_TRUE(std::filesystem::is_directory(downloads));
}

// A default folder that cannot be used keeps the links all the same, as failed downloads into
// that folder that say why: the folder and the system's text. A folder the user chose is never
// made.
TEST_F(ArgumentLinks, WithoutAUsableDefaultFolderTheLinksAreKeptAsFailedDownloads) {
    box_.write_file("home/file", "x");
    const auto gone = box_ / "gone";
    const auto file = box_ / "home" / "file";
    const std::string no_folder = platform::to_string(platform::io_error_from_errno(ENOENT));
    const std::string not_folder = platform::to_string(platform::io_error_from_errno(ENOTDIR));
    const struct {
        const char* name;
        std::optional<std::filesystem::path> setting;
        std::optional<std::filesystem::path> downloads;
        std::string reason;
    } cases[] = {
        {"chosen folder gone", gone, downloads(),
         "cannot use the download folder " + gone.string() + ": " + no_folder},
        {"chosen folder a file", file, downloads(),
         "cannot use the download folder " + file.string() + ": " + not_folder},
        {"a file in the way", std::nullopt, file,
         "cannot make the download folder " + file.string() + ": " + not_folder},
        {"a file above it", std::nullopt, file / "Downloads",
         "cannot make the download folder " + (file / "Downloads").string() + ": " + not_folder},
        {"no folder at all", std::nullopt, std::nullopt,
         "no download folder is set, and the system names no Downloads folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(core::set_app_setting(
            *manager_, "default_dir",
            c.setting ? std::optional<std::string>(c.setting->string()) : std::nullopt));
        std::vector<base::Uuid> before;
        for (const auto& job : jobs()) {
            before.push_back(job.id);
        }
        const auto result = add_links_from_args(*manager_, TestPaths(c.downloads),
                                                {"prog", dead_link, "http://127.0.0.1:9/b.zip"});
        EXPECT_TRUE(result.failed);
        EXPECT_TRUE(result.refused.empty());
        // The rows this case added (several can share a millisecond, so not the list's order).
        std::vector<store::DownloadRecord> added = jobs();
        std::erase_if(added, [&](const auto& job) { return std::ranges::count(before, job.id) > 0; });
        std::ranges::sort(added, {}, &store::DownloadRecord::url);
        ASSERT_EQ(added.size(), 2u);
        EXPECT_EQ(added[0].url, "http://127.0.0.1:9/b.zip");
        EXPECT_EQ(added[1].url, dead_link);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(added[i].state, store::DownloadState::Failed);
            EXPECT_EQ(added[i].reason, c.reason);
            EXPECT_EQ(added[i].dest_dir, c.setting.value_or(c.downloads.value_or("")));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST_F(ArgumentLinks, TheSettingsFolderIsUsedAsStored) {
    std::filesystem::create_directories(box_ / "elsewhere");
    ASSERT_TRUE(core::set_app_setting(*manager_, "default_dir", (box_ / "elsewhere").string()));
    add_links_from_args(*manager_, TestPaths(downloads()), {"prog", "http://127.0.0.1:9/a.mp4"});
    const auto added = jobs();
    ASSERT_EQ(added.size(), 1u);
    // Never sorted into a per-type folder.
    EXPECT_EQ(added[0].dest_dir, box_ / "elsewhere");
}

// run() as the program runs it, with the fake window layer.
class Program : public SetupFixture {
  protected:
    Platform platform() {
        Platform p;
        p.make_gui = [this](const FixedConfig& config)
            -> std::expected<std::shared_ptr<gui::Gui>, std::string> {
            EXPECT_TRUE(config.assets);
            EXPECT_NE(config.content_security_policy.find("script-src 'self' 'sha256-"),
                      std::string::npos);
            return gui_;
        };
        p.make_services = [this](const std::vector<std::string>&) { return services(); };
        p.single_instance = false;
        p.err = &err_;
        return p;
    }
    // The single-instance guard of this test program, on a socket in the sandbox.
    InstanceOptions instance_options(std::chrono::milliseconds budget) {
        auto own = platform::current_program_path();
        EXPECT_TRUE(own);
        return {.socket_path = box_ / "run" / "instance",
                .program = own ? *own : std::filesystem::path(),
                .hand_over_budget = budget};
    }
    Platform single_copy(const InstanceOptions& instance) {
        auto p = platform();
        p.single_instance = true;
        p.instance = instance;
        return p;
    }
    std::ostringstream err_;
};

TEST_F(Program, ADatabaseThatCannotBeOpenedEndsTheStartWith101) {
    // A folder where the database file should be.
    std::filesystem::create_directories(data_folder() / "quillo.db");
    const auto expected = open_store(data_folder() / "quillo.db");
    ASSERT_FALSE(expected);

    EXPECT_EQ(run({"prog", dead_link}, platform()), exit_fatal);
    EXPECT_EQ(err_.str(), core::manager_error_text(expected.error()) + "\n");
    // The hidden main window was made and never shown; the loop never ran.
    EXPECT_EQ(gui_->log(), std::vector<std::string>{"create_window main"});
    EXPECT_FALSE(gui_->quit_status());
}

TEST_F(Program, FatalStartsAndTheirTexts) {
    auto no_display = platform();
    no_display.make_gui =
        [](const FixedConfig&) -> std::expected<std::shared_ptr<gui::Gui>, std::string> {
        return std::unexpected(std::string("the window system cannot be reached"));
    };
    EXPECT_EQ(run({"prog"}, std::move(no_display)), exit_fatal);
    EXPECT_EQ(err_.str(),
              "error while running Brastow Downloader: the window system cannot be reached\n");
}

TEST_F(Program, RunsUntilQuitAndStopsWhatItStarted) {
    auto p = platform();
    App* running = nullptr;
    p.on_running = [&](App* app) {
        if (app != nullptr) {
            running = app;
            // Just before the loop: a page call through the real dispatch, then a quit.
            const auto reply = gui_->page_calls("main", "list_downloads", Json::object());
            const auto envelope = gui_->await_reply(*reply);
            ASSERT_TRUE(envelope);
            EXPECT_EQ((*envelope)["ok"], true) << envelope->dump();
            EXPECT_TRUE((*envelope)["value"].is_array()) << envelope->dump();
            const auto unknown = gui_->page_calls("main", "no_such_command", Json::object());
            EXPECT_EQ(gui_->await_reply(*unknown),
                      gui::text_envelope("Command no_such_command not found"));
            gui_->quit(0);
        }
    };
    EXPECT_EQ(run({"prog"}, std::move(p)), 0);
    EXPECT_NE(running, nullptr);
    EXPECT_EQ(steps().back(), "bridge stopped");
}

// A second start while the first copy's set-up runs slowly: its link reaches the first copy's
// queue, however long past the second start's budget the set-up ends.
TEST_F(Program, ASecondStartDuringASlowSetUpReachesTheQueue) {
    const InstanceOptions instance = instance_options(300ms);
    auto p = single_copy(instance);
    std::promise<void> claimed_first;
    auto make_services = p.make_services;
    p.make_services = [&, make_services](const std::vector<std::string>& args) {
        claimed_first.set_value();
        // Far longer than the second start may take to be answered.
        std::this_thread::sleep_for(1500ms);
        return make_services(args);
    };
    std::atomic<App*> running{nullptr};
    p.on_running = [&](App* app) { running = app; };

    std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, std::string> second =
        std::unexpected(std::string("never ran"));
    bool queued = false;
    std::jthread second_start([&] {
        claimed_first.get_future().wait();
        second = claim_instance({{"/opt/quillo-desktop", dead_link}, "/"}, instance);
        queued = test::wait_for([&] {
            App* app = running.load();
            if (app == nullptr) {
                return false;
            }
            auto list = core::list_jobs(*app->manager());
            return list && list->size() == 1 && list->at(0).url == dead_link;
        });
        gui_->quit(0);
    });
    EXPECT_EQ(run({"prog", "--background"}, std::move(p)), 0);
    second_start.join();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    EXPECT_TRUE(queued);
}

// An update whose new program takes the instance socket over and then ends during its start;
// with `another`, a start of its own took the socket meanwhile and keeps it there, noting each
// hand-over it gets.
class NewProgramThatEnds final : public updates::Updater {
  public:
    NewProgramThatEnds(InstanceOptions instance, std::function<void(std::string)> note,
                       std::unique_ptr<InstanceGuard>* another = nullptr)
        : instance_(std::move(instance)), note_(std::move(note)), another_(another) {}
    std::expected<std::optional<updates::Update>, std::string> check(std::stop_token) override {
        return updates::Update{"0.20.0", "https://feed.invalid/q.tar.gz", "sig"};
    }
    std::expected<updates::PackageBytes, std::string> download(const updates::Update&,
                                                               std::stop_token) override {
        return updates::PackageBytes{1};
    }
    std::expected<void, std::string> install(std::span<const std::uint8_t>) override { return {}; }
    std::expected<void, std::string> restart(const updates::Succession& succession,
                                             std::stop_token stop) override {
        if (!succession.step_aside(stop)) {
            return std::unexpected(std::string("not stepped aside"));
        }
        auto taken = claim_instance({{"prog", "--background"}, "/"}, instance_);
        const bool holds = taken && std::holds_alternative<std::unique_ptr<InstanceGuard>>(*taken);
        note_(holds ? "the new program holds the instance socket"
                    : "the new program found it held");
        if (holds && another_ != nullptr) {
            *another_ = std::move(std::get<std::unique_ptr<InstanceGuard>>(*taken));
            (*another_)->serve([note = note_](SecondStart start, HandOverReceipt receipt) {
                std::string args;
                for (const std::string& arg : start.args) {
                    args += " " + arg;
                }
                note("handed over:" + args);
                receipt.confirm();
            });
        }
        taken = std::unexpected(std::string("ended"));
        succession.take_back(stop);
        return std::unexpected(std::string("the new program ended with status 1 during its start"));
    }

  private:
    InstanceOptions instance_;
    std::function<void(std::string)> note_;
    std::unique_ptr<InstanceGuard>* another_;
};

// What the copy being replaced lets go of for the new program, it holds again when that did
// not start: the browser bridge and the instance socket, which then serves second starts.
TEST_F(Program, AfterANewProgramThatDidNotStartThisCopyServesAgain) {
    const InstanceOptions instance = instance_options(5s);
    auto p = single_copy(instance);
    p.make_services = [this, instance](const std::vector<std::string>&) {
        auto s = services();
        s.updater = [this,
                     instance]() -> std::expected<std::unique_ptr<updates::Updater>, std::string> {
            return std::make_unique<NewProgramThatEnds>(instance,
                                                        [this](std::string step) { note(step); });
        };
        return s;
    };
    std::optional<Json> answer;
    std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, std::string> second =
        std::unexpected(std::string("never ran"));
    p.on_running = [&](App* app) {
        if (app == nullptr) {
            return;
        }
        const auto reply = gui_->page_calls("main", "check_for_updates", Json::object());
        answer = gui_->await_reply(*reply, 30s);
        // Carried out on this, the main thread, before the later start hears that it was.
        auto later = std::async(std::launch::async, [&] {
            return claim_instance({{"/opt/quillo-desktop", dead_link}, "/"}, instance);
        });
        EXPECT_TRUE(gui_->drain_until(
            [&] { return later.wait_for(0s) == std::future_status::ready; }, 10s));
        second = later.get();
        gui_->quit(0);
    };
    EXPECT_EQ(run({"prog"}, std::move(p)), 0);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->dump().find("Update install failed: the new program ended with status 1 "
                                  "during its start"),
              std::string::npos)
        << answer->dump();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    auto all = steps();
    std::vector<std::string> succession;
    std::ranges::copy_if(all, std::back_inserter(succession), [](const std::string& step) {
        return step.starts_with("serve_bridge") || step.starts_with("bridge") ||
               step.starts_with("the new program");
    });
    EXPECT_EQ(succession, (std::vector<std::string>{"serve_bridge", "bridge stopped",
                                                    "the new program holds the instance socket",
                                                    "serve_bridge", "bridge stopped"}));
}

// Another start took the instance socket while this copy stood aside for a new program that
// then did not start: this copy hands that one a start of its own and ends, rather than run on
// beside it on the same store.
TEST_F(Program, ACopyThatCannotTakeItsSocketBackHandsOverAndEnds) {
    const InstanceOptions instance = instance_options(5s);
    std::unique_ptr<InstanceGuard> another;
    auto p = single_copy(instance);
    p.make_services = [this, instance, &another](const std::vector<std::string>&) {
        auto s = services();
        s.updater = [this, instance,
                     &another]() -> std::expected<std::unique_ptr<updates::Updater>, std::string> {
            return std::make_unique<NewProgramThatEnds>(
                instance, [this](std::string step) { note(step); }, &another);
        };
        return s;
    };
    std::atomic<bool> had_to_quit{false};
    std::jthread watchdog;
    std::shared_ptr<const gui::FakeReply> reply;
    std::shared_ptr<core::DownloadManager> manager;
    std::optional<std::uint64_t> limit_at_the_end;
    p.on_running = [&](App* app) {
        if (app == nullptr) {
            // Once the update check has ended: it left this copy's downloads stopped.
            EXPECT_TRUE(gui_->await_reply(*reply));
            limit_at_the_end = manager->max_active.load();
            return;
        }
        manager = app->manager();
        reply = gui_->page_calls("main", "check_for_updates", Json::object());
        watchdog = std::jthread([&](std::stop_token stop) {
            if (!runtime::sleep_until(base::system_clock(), stop,
                                      base::system_clock().steady_now() + 20s)) {
                had_to_quit = true;
                gui_->quit(0);
            }
        });
    };
    EXPECT_EQ(run({"prog"}, std::move(p)), 0);
    watchdog = {};
    EXPECT_FALSE(had_to_quit) << "this copy ran on beside the one that holds its socket";
    EXPECT_TRUE(wait_note("handed over: prog"));
    auto all = steps();
    EXPECT_EQ(std::ranges::count(all, "serve_bridge"), 1) << "this copy served its bridge again";
    EXPECT_NE(errors().find("cannot hold the instance socket"), std::string::npos) << errors();
    EXPECT_EQ(limit_at_the_end, 0u) << "this copy started its downloads again on its way out";
    another.reset();
}

// A later start that reaches the guard after the window loop has ended is never told that its
// arguments were taken: nothing carries them out any more.
TEST_F(Program, AHandOverAfterTheLoopEndedIsNotAnsweredAsTaken) {
    const InstanceOptions instance = instance_options(1s);
    auto p = single_copy(instance);
    std::optional<
        std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, std::string>>
        late;
    p.on_running = [&](App* app) {
        if (app != nullptr) {
            gui_->quit(0);
            return;
        }
        // The loop has ended; the guard still holds the socket for a moment.
        late = claim_instance({{"/opt/quillo-desktop", dead_link}, "/"}, instance);
    };
    EXPECT_EQ(run({"prog", "--background"}, std::move(p)), 0);
    ASSERT_TRUE(late);
    ASSERT_FALSE(*late) << "the later start was told its arguments were taken";
    EXPECT_EQ(late->error().rfind("the running copy did not answer: ", 0), 0u) << late->error();
}

}  // namespace
}  // namespace quillo::desktop::shell::setup_testing
