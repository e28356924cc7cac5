#pragma once
// The shell at work, as the set-up step starts it: the clipboard watcher, the progress ticker
// (whose first tick starts the queue and the state listener), the time zone's watch, the tray,
// the window-event handler with the close-to-tray hint, the toasts and the when-done action on
// completion, and quitting. One object per process, made after the manager and AppState exist.
//
// THREADS. Made and destroyed on the main thread. The start_* calls and build_tray run there
// too; the pieces then run on their own threads as their headers say. Work that must not
// block the main thread (store reads and writes, quitting) runs on `run_task`, or on a small
// pool of this object when none is given. The destructor stops the ticker, the listener and
// the watchers and joins them; quitting ends the loop, after which the set-up drops this.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "desktop/app/app_state.h"
#include "desktop/app/clipboard_link.h"
#include "desktop/gui/gui.h"
#include "desktop/shell/clipboard_watcher.h"
#include "desktop/shell/completion.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/progress_ticker.h"
#include "desktop/shell/state_listener.h"
#include "desktop/shell/time_zone_watch.h"
#include "runtime/thread_pool.h"
#include "runtime/timer.h"

namespace quillo::desktop::shell {

struct ShellEventsConfig {
    // Must outlive this object; the page's events go out through it.
    gui::Gui* gui = nullptr;
    std::shared_ptr<AppState> app;
    // Shared with the page's clipboard_link command.
    std::shared_ptr<ClipboardLinkStore> clipboard;
    // Must outlive this object. The program passes system_power_launcher().
    PowerLauncher* launcher = nullptr;
    // Must outlive this object.
    const base::Clock* clock = &base::system_clock();
    // The update check when a window gains the focus (check_updates_on_focus); empty for none.
    std::function<void()> on_focus;
    // Empty: a pool of this object's own.
    TaskRunner run_task;
    std::chrono::nanoseconds quit_limit = quit_stop_limit;
    // What quitting ends before it stops the downloads (the long commands); empty for nothing.
    std::function<void()> before_quit = {};
};

class ShellEvents {
  public:
    explicit ShellEvents(ShellEventsConfig config);
    ~ShellEvents();
    ShellEvents(const ShellEvents&) = delete;
    ShellEvents& operator=(const ShellEvents&) = delete;

    // The set-up's steps, in its order.
    void start_clipboard_watcher();
    void start_progress_ticker();
    void start_time_zone_watch();
    [[nodiscard]] std::expected<void, gui::GuiError> build_tray(std::string icon);

    // For the window layer's handler of every window's events.
    gui::EventAnswer on_window_event(const gui::WindowEvent& event);
    // Blocking, off the main thread: what the tray's Quit runs.
    void quit_application();

    // Any thread: the main-thread show, for the bridge and the others that bring the window
    // forward.
    [[nodiscard]] std::function<void()> main_thread_show() const;

    [[nodiscard]] ShellWindows& windows() { return windows_; }
    [[nodiscard]] Toasts& toasts() { return toasts_; }
    // None before start_clipboard_watcher.
    [[nodiscard]] const ClipboardWatcher* clipboard_watcher() const { return watcher_.get(); }

  private:
    void start_state_listener();

    ShellEventsConfig config_;
    // The one timer thread of the shell: the progress ticks, the looks at the time zone and the
    // toasts held back. Before them, so it stops after they have cancelled their timers.
    runtime::TimerService timers_;
    Toasts toasts_;
    ShellWindows windows_;
    // Before the pieces below: their threads are stopped before the pool goes.
    std::unique_ptr<runtime::ThreadPool> pool_;
    std::mutex listener_mutex_;
    std::unique_ptr<StateListener> listener_;
    std::unique_ptr<ClipboardWatcher> watcher_;
    std::unique_ptr<ProgressTicker> ticker_;
    std::unique_ptr<TimeZoneWatch> zone_watch_;
};

}  // namespace quillo::desktop::shell
