#pragma once
// The application handle: the window layer, the command line, the services of the outside
// world, and what the set-up step registers and starts. One per process, made by run() before
// the set-up step and dropped after the window loop has ended; everything that a background
// activity captures of it is stopped and joined by stop() first.
//
// THREADS. The handle is built, set up and stopped on the main thread. The background
// activities read only what was registered before they started, and the video tools' state
// through media(), which is safe from any thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/manager.h"
#include "desktop/app/app_state.h"
#include "desktop/app/events.h"
#include "desktop/bridge/bridge_context.h"
#include "desktop/bridge/server.h"
#include "desktop/commands/context.h"
#include "desktop/gui/gui.h"
#include "desktop/media/media.h"
#include "desktop/media/self_update.h"
#include "desktop/shell/completion.h"
#include "desktop/shell/shell_events.h"
#include "desktop/updates/update_check.h"
#include "desktop/updates/updater.h"
#include "platform/known_folders.h"
#include "runtime/long_lane.h"
#include "runtime/thread_pool.h"

namespace quillo::desktop::shell {

// What the shell reaches besides the windows. The program fills it with the system's own;
// tests put stand-ins in. An empty member leaves its feature out (the commands that need it
// answer "unavailable").
struct ShellServices {
    platform::EnvLookup env = platform::process_environment();
    // Must outlive the application.
    const base::Clock* clock = &base::system_clock();
    // Where non-fatal problems are written, one line each. Must outlive the application.
    std::ostream* log = nullptr;  // null: standard error

    std::shared_ptr<const commands::PathResolver> paths;
    std::shared_ptr<commands::Opener> opener;
    std::shared_ptr<commands::Autostart> autostart;
    std::shared_ptr<commands::ClipboardStore> clipboard;
    updates::UpdaterFactory updater;

    // Writes the browser's registration of quillo-native-host (the data folder given).
    std::function<std::expected<void, std::string>(const std::filesystem::path& data_folder)>
        install_browser_integration;
    // The bridge server's loop: blocks until `stop`. Empty: the real server with
    // bridge_options.
    std::function<void(bridge::BridgeContext context, std::stop_token stop)> serve_bridge;
    bridge::ServeOptions bridge_options;
    // Starts the when-done command (sleep, shut down). Empty: the choice is never acted on.
    std::shared_ptr<PowerLauncher> power;
    // Changes what the manager runs on before it is opened (tests trust their servers here).
    std::function<void(core::ManagerEnvironment&)> adjust_manager_environment;
    // Where the page's media_install fetches the video tools from (tests serve their own).
    media::ToolReleases tool_releases;
    // Ends the process at once, tearing nothing further down. Called on the way out when a long
    // command has not ended within long_commands_quit_limit of its stop: it may still reach
    // what the rest of the way out would free. Empty: the way out goes on (tests).
    std::function<void()> end_process;
};

// How long the way out waits for the long commands it stopped.
inline constexpr std::chrono::seconds long_commands_quit_limit{3};

class App {
  public:
    App(gui::Gui& gui, std::vector<std::string> args, ShellServices services);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    gui::Gui& gui;
    const std::vector<std::string> args;
    ShellServices services;
    // The window layer as the page's event sink, for those who keep a shared one.
    const std::shared_ptr<EventSink> events;

    std::ostream& log() const;

    // ---- registered by setup_app, in this order
    std::optional<std::filesystem::path> data_folder;
    std::shared_ptr<AppState> state;
    // What the page's commands get; replaced (never changed) as the set-up registers more,
    // each replacement sharing the application's probes and joined calls.
    std::shared_ptr<const commands::CommandContext> command_context;

    std::shared_ptr<media::Media> media() const;
    void register_media(std::shared_ptr<media::Media> media);

    // The manager, or null before the set-up opened it.
    std::shared_ptr<core::DownloadManager> manager() const;

    // ---- started by setup_app; stop() ends them
    // Run the page's commands, the short ones and the long ones; closed before anything that
    // the commands use is dropped. The long lane object itself stays until the update checker
    // is gone, since an update's restart ends the long commands from the checker's threads.
    std::unique_ptr<runtime::ThreadPool> command_pool;
    std::unique_ptr<runtime::LongLane> long_lane;
    // What the calls of a run have in common whichever context they were given: each window's
    // newest probe, and the running calls that later calls of the same command join.
    const std::shared_ptr<commands::LatestPerCaller> probes =
        std::make_shared<commands::LatestPerCaller>();
    const std::shared_ptr<commands::JoinedCalls> joined = std::make_shared<commands::JoinedCalls>();
    // Runs the short tasks of the shell (the command-line links).
    std::unique_ptr<runtime::ThreadPool> shell_tasks;
    std::jthread bridge_thread;
    std::unique_ptr<media::ToolSelfUpdate> tool_update;
    std::unique_ptr<updates::UpdateChecks> update_checks;
    // The clipboard watcher's last link, which the page's clipboard_link command takes.
    std::shared_ptr<ClipboardLinkStore> clipboard_links;
    // The clipboard watcher, the progress ticker and state listener, the tray, the toasts and
    // quitting; also the window-event handler once it exists.
    std::unique_ptr<ShellEvents> shell_events;

    // Ends the waits of the long commands (a probe, an installation, an update check), all but
    // the caller's own when it is one, and refuses new ones: what Quit does first, so that it
    // never waits for them. Any thread.
    // The way out's long_commands_quit_limit counts from its first call.
    void end_long_commands();

    // Stops what the set-up started, in the reverse order of use: first what brings in work
    // (the long commands' waits ended, the shell's own activities, the bridge), then the
    // commands are joined, and only then is what they use dropped (the update checker, the
    // video tools' self-update, the manager last). A long command that has not ended within
    // long_commands_quit_limit is not waited for: end_process is called then. Idempotent; also
    // run by the destructor.
    void stop();

  private:
    mutable std::mutex media_mutex_;
    std::shared_ptr<media::Media> media_;
    // When end_long_commands first ran, on the system clock.
    std::mutex long_commands_ended_mutex_;
    std::optional<base::Clock::SteadyTime> long_commands_ended_at_;
};

}  // namespace quillo::desktop::shell
