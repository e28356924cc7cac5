/*
 * Builds the shell's running pieces from one config and starts each on request. A single timer
 * service drives the toasts, the progress ticker and the time zone watch. ShellWindows gets a task
 * runner that forwards to the configured run_task or, when none is given, to a two-thread pool
 * this object owns. Each start_* call returns early once its piece exists. The state listener is
 * started from the ticker's callback rather than by the set-up step, so it is guarded by
 * listener_mutex_. The destructor tears the pieces down in a fixed order, ending with the pool.
 */
#include "desktop/shell/shell_events.h"

#include <utility>

#include "desktop/app/app_settings.h"

namespace quillo::desktop::shell {

namespace {

// Two threads: quitting may wait ten seconds, and a focus check or a setting must not queue
// behind it.
constexpr std::size_t own_pool_threads = 2;

// No when-done action without a launcher; the toasts still show.
class NoLauncher final : public PowerLauncher {
  public:
    void start(std::span<const std::string>) noexcept override {}
};

}  // namespace

ShellEvents::ShellEvents(ShellEventsConfig config)
    : config_(std::move(config)),
      timers_(*config_.clock),
      toasts_(*config_.gui, timers_),
      windows_({.gui = config_.gui,
                .app = config_.app,
                .run_task =
                    [this](std::move_only_function<void()> task) {
                        // With no run_task, pool_ is still null until the constructor body runs,
                        // so this relies on windows_ not running a task while it is being
                        // constructed.
                        if (config_.run_task) {
                            config_.run_task(std::move(task));
                        } else {
                            (void)pool_->spawn(std::move(task));
                        }
                    },
                .on_focus = config_.on_focus,
                .quit_limit = config_.quit_limit,
                .before_quit = config_.before_quit}) {
    // With a runner given, pool_ stays null and the destructor's reset of it does nothing.
    if (!config_.run_task) {
        pool_ = std::make_unique<runtime::ThreadPool>(own_pool_threads);
    }
}

ShellEvents::~ShellEvents() {
    // The zone watch and the ticker go first, so nothing can call start_state_listener again
    // during teardown.
    zone_watch_.reset();
    ticker_.reset();
    std::unique_ptr<StateListener> listener;
    {
        std::lock_guard lock(listener_mutex_);
        // The listener is moved out under the lock and destroyed after it is released, so joining
        // its thread never happens with listener_mutex_ held.
        listener = std::move(listener_);
    }
    listener.reset();
    watcher_.reset();
    // The pool goes last, after every piece that could still hand it a task.
    pool_.reset();
}

void ShellEvents::start_clipboard_watcher() {
    if (watcher_) {
        return;
    }
    gui::Gui& gui = *config_.gui;
    // The manager is held by shared_ptr so the watching hook can read the watch_clipboard flag on
    // each check; gui is taken by reference and must outlive the watcher.
    std::shared_ptr<core::DownloadManager> manager = config_.app->manager;
    watcher_ = std::make_unique<ClipboardWatcher>(
        *config_.clipboard, *config_.clock,
        ClipboardWatcherHooks{
            .read =
                [&gui](std::stop_token stop) {
                    return gui::wait_clipboard_text(gui, stop, clipboard_read_budget);
                },
            .watching = [manager] { return read_app_flag(*manager, app_flags::watch_clipboard); },
            .announce =
                [&gui](const std::string& link) {
                    // A found link goes to the page as an event, and then the main window is asked
                    // to show.
                    gui.emit(event_clipboard_link, Json(link));
                    post_show_main_window(gui);
                },
        });
    watcher_->start();
}

void ShellEvents::start_progress_ticker() {
    if (ticker_) {
        return;
    }
    // The last argument is the hook the ticker calls to start the state listener.
    ticker_ = std::make_unique<ProgressTicker>(config_.app->manager, *config_.gui, timers_,
                                               [this] { start_state_listener(); });
    ticker_->start();
}

void ShellEvents::start_time_zone_watch() {
    if (zone_watch_) {
        return;
    }
    zone_watch_ = std::make_unique<TimeZoneWatch>(*config_.gui, timers_);
    zone_watch_->start();
}

void ShellEvents::start_state_listener() {
    std::lock_guard lock(listener_mutex_);
    if (listener_) {
        return;
    }
    std::shared_ptr<core::DownloadManager> manager = config_.app->manager;
    PowerLauncher* launcher = config_.launcher;
    listener_ = std::make_unique<StateListener>(
        manager, *config_.gui,
        StateListenerHooks{
            .on_change =
                [this, manager, launcher](const core::StateChange& change) {
                    // It does nothing, so a missing launcher only skips the when-done action.
                    static NoLauncher none;
                    on_download_finished(*manager, toasts_, launcher ? *launcher : none,
                                         change.id, change.state);
                },
            .show_main_window = main_thread_show(),
        });
}

std::expected<void, gui::GuiError> ShellEvents::build_tray(std::string icon) {
    return windows_.build_tray(std::move(icon));
}

gui::EventAnswer ShellEvents::on_window_event(const gui::WindowEvent& event) {
    return windows_.on_window_event(event);
}

void ShellEvents::quit_application() { windows_.quit_application(); }

std::function<void()> ShellEvents::main_thread_show() const {
    // Captures the gui pointer by value rather than this, so the returned function does not refer
    // to this object.
    return [gui = config_.gui] { post_show_main_window(*gui); };
}

}  // namespace quillo::desktop::shell
