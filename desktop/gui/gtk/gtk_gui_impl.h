#pragma once
// Internal to desktop/gui/gtk: the GTK + WebKitGTK window layer, one class over a file per
// concern: the web context and main loop (gtk_gui.cpp), the windows (gtk_windows.cpp), the page
// channel (gtk_page_channel.cpp), the picker and dialogs (gtk_dialogs.cpp), the tray and icon
// (gtk_tray.cpp), the clipboard (gtk_clipboard.cpp) and the app: scheme (gtk_scheme.cpp).
//
// Ownership: the Gui owns its windows, the tray, open dialogs and the web context. A window
// that closes leaves the label map at once (so its label, listeners and pending replies are
// gone) and is torn down by posted work, never inside one of its own signals; a toast whose
// page has loaded is kept instead, hidden and without a label, for the next toast
// (gtk_windows.cpp).

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/gui/gtk/gtk_gui.h"
#include "desktop/gui/main_queue.h"
#include "desktop/gui/page_router.h"

namespace quillo::desktop::gui {

// Serves app://localhost/ from the asset source (gtk_scheme.cpp).
void register_app_scheme(WebKitWebContext* context, std::shared_ptr<const AssetSource> assets,
                         std::string content_security_policy);

class GtkGui final : public Gui, private FrameHost {
  public:
    explicit GtkGui(GtkGuiConfig config);
    ~GtkGui() override;
    GtkGui(const GtkGui&) = delete;
    GtkGui& operator=(const GtkGui&) = delete;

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

    // For the tests of this folder.
    GtkWindow* gtk_window(std::string_view label) const;
    WebKitWebView* web_view(std::string_view label) const;
    GtkMenu* tray_menu() const { return tray_menu_; }
    AppIndicator* tray_indicator() const { return indicator_; }

  private:
    struct ReplyRefs;
    class Target;

    struct Window {
        GtkGui* gui = nullptr;
        std::uint64_t serial = 0;
        std::string label;
        GtkWidget* widget = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;
        std::optional<std::chrono::steady_clock::time_point> revived;
        WindowKind kind = WindowKind::normal;
        // The page has loaded, and no other load has started since.
        bool loaded = false;
        // Asked to show before its page had loaded (a toast): shown once it has.
        bool show_when_loaded = false;
        Window() = default;
        Window(const Window&) = delete;
        Window& operator=(const Window&) = delete;
        ~Window();
    };

    // An open folder picker and the page call it answers.
    struct Picker {
        GtkGui* gui = nullptr;
        std::uint64_t parent_serial = 0;
        GtkFileChooserNative* native = nullptr;
        std::optional<Reply> reply;
        Picker() = default;
        Picker(const Picker&) = delete;
        Picker& operator=(const Picker&) = delete;
        ~Picker();
    };
    // An open message dialog.
    struct Dialog {
        GtkGui* gui = nullptr;
        GtkWidget* widget = nullptr;
        DialogAnswerHandler on_answer;
        Dialog() = default;
        Dialog(const Dialog&) = delete;
        Dialog& operator=(const Dialog&) = delete;
        ~Dialog();
    };

    // FrameHost
    void set_theme(const std::string& label, std::optional<Theme> theme) override;
    void close_window(const std::string& label) override;
    void pick_folder(const std::string& label, FolderRequest request, Reply reply) override;

    // A window's content manager with the page's message handler and its reply parser.
    static WebKitUserContentManager* open_page_channel();
    Window* find(std::string_view label) const;
    std::expected<Window*, GuiError> main_thread_window(std::string_view label) const;
    std::expected<void, GuiError> ask_close(std::string_view label);
    void destroy_window(std::string_view label);
    std::expected<void, GuiError> reopen_toast(const WindowSpec& spec);
    void keep_toast(std::unique_ptr<Window> window);
    bool window_alive(std::uint64_t serial) const;
    WebKitWebView* process_sharer() const;
    void deliver_event(const std::optional<std::string>& label, const std::string& event,
                       const std::string& payload_json);
    void finish_reply(std::uint64_t serial, std::unique_ptr<ReplyRefs> refs,
                      const std::string& envelope_json);
    void finish_pick(Picker* picker, gint response);
    void finish_dialog(Dialog* dialog, gint response);

    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
    static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer data);
    static gboolean on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer data);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action,
                                gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason,
                                          gpointer data);
    static gboolean on_message(WebKitUserContentManager* content, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data);
    static void on_tray_item(GtkMenuItem* item, gpointer data);
    static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                      gpointer data);
    static WebKitWebView* on_automation_view(WebKitAutomationSession* session, gpointer data);
    void focus_changed(Window* window, bool focused);
    void refused(Window* window, const char* uri);

    GtkGuiConfig config_;
    std::thread::id main_thread_;
    std::shared_ptr<MainQueue> queue_;
    PageRouter router_;
    WindowEventHandler window_handler_;
    TrayHandler tray_handler_;

    WebKitWebContext* context_ = nullptr;
    WebKitSettings* settings_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::optional<int> quit_status_;
    bool quit_pending_ = false;
    gboolean system_prefers_dark_ = FALSE;

    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    // The last toast that closed, its page still loaded, for the next toast.
    std::unique_ptr<Window> kept_toast_;
    std::uint64_t next_serial_ = 1;
    std::map<Picker*, std::unique_ptr<Picker>> pickers_;
    std::map<Dialog*, std::unique_ptr<Dialog>> dialogs_;
    AppIndicator* indicator_ = nullptr;
    GtkMenu* tray_menu_ = nullptr;
};

}  // namespace quillo::desktop::gui
