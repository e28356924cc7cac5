#pragma once
// The main window, the tray, the close-to-tray hint and quitting.
//
// The main window ("main") is made hidden from the fixed configuration when the program
// starts, shown by the set-up step unless the program started in the background, and never
// destroyed: closing it hides it and the
// program goes on in the tray, with a hint shown at most once per run (never again once the
// user answers anything but "OK"). The tray menu shows the window, pauses every download or
// quits; quitting stops the running downloads gracefully (at most 10 seconds) and then ends
// the loop with status 0.
//
// THREADS. show_main_window, the tray and window-event handlers run on the main thread and
// never touch the store there: what reads or writes it (the focus check, the hint's setting,
// pause all, quit) goes to `run_task`, which runs it elsewhere. post_show_main_window works
// from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/manager.h"
#include "desktop/app/app_state.h"
#include "desktop/gui/gui.h"

namespace quillo::desktop::shell {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view tray_id = "main";
inline constexpr std::string_view tray_item_show = "show";
inline constexpr std::string_view tray_item_pause_all = "pause_all";
inline constexpr std::string_view tray_item_quit = "quit";
inline constexpr std::chrono::seconds quit_stop_limit{10};

// Runs one piece of work off the main thread (a pool's thread in the program; at once in
// tests). Must not drop the work.
using TaskRunner = std::function<void(std::move_only_function<void()>)>;

// Main thread: show, restore from minimized, focus; each step's failure is ignored.
void show_main_window(gui::Gui& gui);
// Any thread: posts show_main_window; a Gui that is shutting down drops it.
void post_show_main_window(gui::Gui& gui);

[[nodiscard]] gui::TraySpec tray_spec(std::string icon);
[[nodiscard]] gui::MessageDialogSpec tray_hint_dialog();

// Whether the hint's answer counts as OK: only the confirming button does.
[[nodiscard]] bool hint_answer_is_ok(gui::DialogAnswer answer);
// Anything but OK silences the hint for good (a store error is ignored).
void on_tray_hint_answer(bool ok, core::DownloadManager& manager);

// pause_job for every listed download, in list order, whatever its state; every failure is
// ignored.
void pause_all(core::DownloadManager& manager);

struct ShellWindowsConfig {
    gui::Gui* gui = nullptr;
    std::shared_ptr<AppState> app;
    TaskRunner run_task;
    // The update check when a window gains the focus; runs through run_task. Empty for none.
    std::function<void()> on_focus;
    // The graceful stop's limit when quitting.
    std::chrono::nanoseconds quit_limit = quit_stop_limit;
    // Run first when quitting: ends what would keep the program waiting once its loop is over
    // (the long commands). Empty for nothing.
    std::function<void()> before_quit = {};
};

class ShellWindows {
  public:
    explicit ShellWindows(ShellWindowsConfig config);

    // Main thread, once: the tray with its menu, "show" also as the icon's own activation.
    [[nodiscard]] std::expected<void, gui::GuiError> build_tray(std::string icon);
    // Main thread.
    void on_tray_menu_event(const std::string& item_id);
    gui::EventAnswer on_window_event(const gui::WindowEvent& event);

    // Blocking, off the main thread: before_quit, the graceful stop, then the loop's end with
    // status 0.
    void quit_application();

  private:
    void maybe_show_hint();

    ShellWindowsConfig config_;
};

}  // namespace quillo::desktop::shell
