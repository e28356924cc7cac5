#pragma once
// A window layer without a display, for the shell's tests: it keeps the windows as records,
// logs every window, tray and dialog operation in order, and lets the test act as the user
// (close boxes, focus, tray clicks, dialog answers, clipboard contents) and as a page (calls
// through the same gate and frame operations as the real windows, events it receives).
//
// THREADS. As the interface says. The main thread is the thread that created the fake, or the
// one that runs run(); posted work runs only inside run(), drain() or drain_until() there.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gui/gui.h"
#include "desktop/gui/main_queue.h"
#include "desktop/gui/page_router.h"

namespace quillo::desktop::gui {

// The answer a page got for one call.
class FakeReply {
  public:
    std::optional<Json> envelope() const;
    // The reply came after its window had gone, so nobody got it.
    bool dropped() const;

  private:
    friend class FakeGui;
    mutable std::mutex mutex_;
    std::optional<Json> envelope_;
    bool dropped_ = false;
};

struct FakeWindow {
    WindowSpec spec;
    std::string page_uri;  // app_uri(spec.page) unless the test moved the page elsewhere
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    std::optional<Position> position;
    std::optional<Theme> theme;                        // none: follows the system
    std::vector<std::pair<std::string, Json>> events;  // what reached the page, in order
};

struct FakeEmit {
    std::optional<std::string> label;  // none: to every window
    std::string event;
    Json payload;
};

class FakeGui final : public Gui, private FrameHost {
  public:
    FakeGui();
    ~FakeGui() override;
    FakeGui(const FakeGui&) = delete;
    FakeGui& operator=(const FakeGui&) = delete;

    // ---- Gui
    bool post(std::move_only_function<void()> work) override;
    void emit(std::string_view event, const Json& payload) override;
    void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
    void quit(int status) override;
    void read_clipboard_text(ClipboardTextHandler done) override;
    bool on_main_thread() const override;
    int run() override;
    void set_command_handler(CommandHandler handler) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    std::expected<void, GuiError> create_window(const WindowSpec& spec) override;
    std::vector<std::string> window_labels() const override;
    std::expected<void, GuiError> show(std::string_view label) override;
    std::expected<void, GuiError> hide(std::string_view label) override;
    std::expected<void, GuiError> focus(std::string_view label) override;
    std::expected<void, GuiError> unminimize(std::string_view label) override;
    std::expected<void, GuiError> close(std::string_view label) override;
    std::expected<bool, GuiError> is_visible(std::string_view label) const override;
    std::expected<void, GuiError> move_to(std::string_view label, Position where) override;
    std::optional<Monitor> primary_monitor() const override;
    std::expected<void, GuiError> set_default_icon(
        std::span<const std::vector<std::uint8_t>> images) override;
    std::expected<void, GuiError> build_tray(const TraySpec& spec, TrayHandler on_item) override;
    std::expected<void, GuiError> show_message_dialog(const MessageDialogSpec& spec,
                                                      DialogAnswerHandler on_answer) override;

    // ---- the test's side

    // Every operation in order: "create_window main", "show main", "hide main", "focus main",
    // "unminimize main", "close main" (asked), "destroyed main", "move_to toast-0 1524,848",
    // "set_default_icon", "build_tray main", "dialog <title>", "dialog_answer confirm",
    // "theme main dark" (or "system"), "pick_folder main", "quit 0".
    std::vector<std::string> log() const;
    void clear_log();

    // Runs posted work until none is left; whether any ran.
    bool drain();
    // Runs posted work as it comes until `done` holds (true) or `budget` passes (false).
    bool drain_until(const std::function<bool()>& done, std::chrono::milliseconds budget);

    std::optional<FakeWindow> window(std::string_view label) const;
    // The window's page moved to `uri` (as a dropped link would take it), for the gate.
    void set_page_uri(std::string_view label, std::string uri);

    // show() and focus() change the records only; the handler hears of focus through
    // user_focuses, as a window manager would tell it.
    // The user: the close box (true when the window is gone afterwards), focus, minimizing,
    // the tray's menu items and the icon itself, the oldest open dialog (false when none).
    bool user_closes(std::string_view label);
    void user_focuses(std::string_view label, bool focused);
    void user_minimizes(std::string_view label);
    void user_clicks_tray_item(const std::string& id);
    void user_activates_tray();
    bool user_answers_dialog(DialogAnswer answer);
    std::vector<MessageDialogSpec> open_dialogs() const;

    void set_clipboard_text(std::optional<std::string> text);
    void set_primary_monitor(std::optional<Monitor> monitor);
    // How the next folder pickers end: the chosen path, or none (cancelled).
    void set_folder_choice(std::optional<std::string> path);
    std::vector<FolderRequest> folder_requests() const;
    // build_tray fails with `error` from now on (none: succeeds).
    void set_tray_failure(std::optional<GuiError> error);

    // The window's page posts {cmd: name, args}, through the gate and the frame operations
    // as in a real window. Every answer reaches the page through the main thread, as there:
    // await_reply drains until it has arrived (or was dropped).
    std::shared_ptr<const FakeReply> page_calls(std::string_view label, std::string name,
                                                Json args);
    std::optional<Json> await_reply(const FakeReply& reply,
                                    std::chrono::milliseconds budget = std::chrono::seconds(10));

    std::vector<FakeEmit> emitted() const;
    std::optional<int> quit_status() const;
    std::optional<TraySpec> tray() const;
    std::optional<std::vector<std::vector<std::uint8_t>>> default_icon() const;

  private:
    class Target;
    struct Entry {
        std::uint64_t serial = 0;
        FakeWindow window;
    };

    // FrameHost
    void set_theme(const std::string& label, std::optional<Theme> theme) override;
    void close_window(const std::string& label) override;
    void pick_folder(const std::string& label, FolderRequest request, Reply reply) override;

    void wake();
    void note(std::string entry);
    void deliver_event(const std::optional<std::string>& label, const std::string& event,
                       const Json& payload);
    void finish_reply(std::uint64_t serial, const std::shared_ptr<FakeReply>& slot,
                      Json envelope);
    std::expected<void, GuiError> ask_close(std::string_view label);
    std::expected<void, GuiError> main_thread_window(std::string_view label) const;
    // With mutex_ held: the window, for the main thread only.
    std::expected<Entry*, GuiError> find_locked(std::string_view label);
    template <class F>
    std::expected<void, GuiError> change(std::string_view label, std::string entry, F&& f);

    mutable std::mutex mutex_;
    std::condition_variable wake_cv_;
    std::uint64_t wakes_ = 0;
    std::thread::id main_thread_;
    std::shared_ptr<MainQueue> queue_;
    PageRouter router_;
    WindowEventHandler window_handler_;
    std::map<std::string, Entry, std::less<>> windows_;
    std::uint64_t next_serial_ = 1;
    std::vector<std::string> log_;
    std::vector<FakeEmit> emitted_;
    std::optional<int> quit_status_;
    bool quit_requested_ = false;
    std::optional<std::string> clipboard_;
    std::optional<Monitor> monitor_ = Monitor{0, 0, 1920, 1040, 1.0};
    std::optional<std::string> folder_choice_;
    std::vector<FolderRequest> folder_requests_;
    std::optional<GuiError> tray_failure_;
    std::optional<TraySpec> tray_;
    TrayHandler tray_handler_;
    std::optional<std::vector<std::vector<std::uint8_t>>> icon_;
    std::deque<std::pair<MessageDialogSpec, DialogAnswerHandler>> dialogs_;
};

}  // namespace quillo::desktop::gui
