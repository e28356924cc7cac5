/*
 * Shows the main window, builds the tray and its menu, answers window events and carries out
 * quitting. Tray items and window events arrive on the main thread, and the work that touches the
 * download manager (pause all, quit, the focus callback, the close-to-tray hint and its answer) is
 * handed to the configured task runner. Closing the main window only hides it, and the hint is
 * shown at most once per run unless the stored flag silences it. Quitting runs before_quit, stops
 * the active downloads within the limit, then ends the loop with status 0.
 */
#include "desktop/shell/main_window.h"

#include <utility>

#include "core/control.h"
#include "core/queue.h"
#include "desktop/app/app_settings.h"

namespace quillo::desktop::shell {

void show_main_window(gui::Gui& gui) {
    (void)gui.show(main_window_label);
    (void)gui.unminimize(main_window_label);
    (void)gui.focus(main_window_label);
}

void post_show_main_window(gui::Gui& gui) {
    (void)gui.post([&gui] { show_main_window(gui); });
}

gui::TraySpec tray_spec(std::string icon) {
    gui::TraySpec spec;
    spec.id = std::string(tray_id);
    spec.icon = std::move(icon);
    spec.title = "Brastow Downloader";
    spec.items = {
        {std::string(tray_item_show), "Show Brastow Downloader"},
        {std::string(tray_item_pause_all), "Pause all"},
        {std::string(tray_item_quit), "Quit"},
    };
    // An indicator opens the menu on a click, so the icon's own activation stands for "show".
    spec.secondary_activate_item = std::string(tray_item_show);
    return spec;
}

gui::MessageDialogSpec tray_hint_dialog() {
    return {
        .title = "Brastow Downloader keeps downloading",
        .message = "Brastow Downloader is still running in the notification area, so your "
                   "downloads continue. Use Quit in the tray menu to exit.",
        .confirm_label = "OK",
        .cancel_label = "Don't show again",
    };
}

bool hint_answer_is_ok(gui::DialogAnswer answer) { return answer == gui::DialogAnswer::confirm; }

void on_tray_hint_answer(bool ok, core::DownloadManager& manager) {
    if (!ok) {
        (void)write_app_flag(manager, app_flags::tray_hint_off, true);
    }
}

void pause_all(core::DownloadManager& manager) {
    // The ids are collected first and paused afterwards, so pause_job is never called from inside
    // the visit over the jobs.
    std::vector<base::Uuid> ids;
    (void)core::visit_jobs(manager,
                           [&ids](const store::DownloadRowView& row) { ids.push_back(row.id); });
    for (const base::Uuid& id : ids) {
        (void)core::pause_job(manager, id);
    }
}

ShellWindows::ShellWindows(ShellWindowsConfig config) : config_(std::move(config)) {}

std::expected<void, gui::GuiError> ShellWindows::build_tray(std::string icon) {
    return config_.gui->build_tray(tray_spec(std::move(icon)),
                                   [this](const std::string& id) { on_tray_menu_event(id); });
}

void ShellWindows::on_tray_menu_event(const std::string& item_id) {
    if (item_id == tray_item_show) {
        show_main_window(*config_.gui);
    } else if (item_id == tray_item_pause_all) {
        // The shared AppState is captured by value, so the manager stays reachable after this
        // handler returns.
        config_.run_task([app = config_.app] { pause_all(*app->manager); });
    } else if (item_id == tray_item_quit) {
        // Captures this: the ShellWindows must outlive the task, which blocks through the graceful
        // stop.
        config_.run_task([this] { quit_application(); });
    }
}

gui::EventAnswer ShellWindows::on_window_event(const gui::WindowEvent& event) {
    using Kind = gui::WindowEvent::Kind;
    if (event.kind == Kind::focus_changed) {
        if (event.focused && config_.on_focus) {
            config_.run_task([focus = config_.on_focus] { focus(); });
        }
        return gui::EventAnswer::proceed;
    }
    if (event.kind == Kind::close_requested && event.label == main_window_label) {
        (void)config_.gui->hide(main_window_label);
        config_.run_task([this] { maybe_show_hint(); });
        return gui::EventAnswer::prevent_close;
    }
    return gui::EventAnswer::proceed;
}

void ShellWindows::maybe_show_hint() {
    std::shared_ptr<core::DownloadManager> manager = config_.app->manager;
    // The stored flag is checked first; after that, exchange(true) lets only the first close of
    // the run through.
    if (read_app_flag(*manager, app_flags::tray_hint_off)) {
        return;
    }
    if (config_.app->hint_shown.exchange(true)) {
        return;
    }
    gui::Gui& gui = *config_.gui;
    // The dialog's callback holds copies of the manager and the runner rather than this, and
    // writes the answer's flag through run_task, off the main thread.
    TaskRunner run_task = config_.run_task;
    (void)gui.post([&gui, manager, run_task] {
        (void)gui.show_message_dialog(
            tray_hint_dialog(), [manager, run_task](gui::DialogAnswer answer) {
                const bool ok = hint_answer_is_ok(answer);
                run_task([manager, ok] { on_tray_hint_answer(ok, *manager); });
            });
    });
}

void ShellWindows::quit_application() {
    if (config_.before_quit) {
        config_.before_quit();
    }
    (void)core::stop_active_downloads(*config_.app->manager, config_.quit_limit);
    // The loop ends only after the downloads have had their graceful stop.
    config_.gui->quit(0);
}

}  // namespace quillo::desktop::shell
