#include "desktop/gui/gtk/gtk_gui.h"

#include <gdk/gdkx.h>

#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

#include "desktop/gui/gtk/gtk_gui_impl.h"
#include "desktop/gui/page_gate.h"
#include "desktop/gui/reply.h"

namespace quillo::desktop::gui {

namespace {

// std::expected::transform, which the standard library of g++ 12 does not have yet: `f` on the
// value, or the error as it is.
template <class T, class E, class F>
auto expected_transform(std::expected<T, E> value, F f)
    -> std::expected<std::invoke_result_t<F&, T&>, E> {
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
        f(*value);
        return {};
    } else {
        return f(*value);
    }
}

// An event is one call of the page's entry point for events, evaluated without asking for its
// result: a call made as an async function with arguments has its promise awaited and its
// result carried back and read here, four times a second for the progress alone. The name and
// the payload's JSON text go in as string literals (JSON's string syntax is a subset of
// JavaScript's; all-ASCII escapes leave no line terminator or other byte to read otherwise),
// so no text of theirs is ever read as code.
std::string event_script(const std::string& event, const std::string& payload_json) {
    const auto literal = [](const std::string& text) {
        return Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
    };
    return "window.__quilloEvent(" + literal(event) + "," + literal(payload_json) + ");";
}

// WebKit carries a reply's object to the page without its key order, and the page's records
// keep theirs. So the reply travels as JSON text, and this script, put into every page before
// the page's own, has the handler's promise resolve to the parsed envelope: the page sees the
// object it was promised, keys in order.
//
// WebKit keeps the handler's script object only while something refers to it and makes a new
// one, without our postMessage, at the next lookup after a collection; the page looks the
// handler up at every call and holds nothing. So the window holds this one, for as long as
// the document lives.
constexpr const char* reply_parser = R"((() => {
  const handler = window.webkit.messageHandlers.quillo;
  const post = handler.postMessage.bind(handler);
  Object.defineProperty(handler, 'postMessage', {
    value: (message) => post(message).then((text) => JSON.parse(text)),
  });
  Object.defineProperty(window, '__quilloHandler', { value: handler });
})();)";

gboolean drain_queue(gpointer data) {
    auto queue = static_cast<std::weak_ptr<MainQueue>*>(data)->lock();
    if (!queue) {
        return G_SOURCE_REMOVE;
    }
    return queue->run_pending() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void schedule_drain(const std::weak_ptr<MainQueue>& queue) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain_queue, new std::weak_ptr<MainQueue>(queue),
                          [](gpointer data) { delete static_cast<std::weak_ptr<MainQueue>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

// The page of a program that sits in the tray for days needs a few tens of megabytes of its
// own, far below the limit WebKit sizes for a browser. Above a third of this one the web
// process drops its caches, above half it also collects its garbage at once; it is never
// killed for its size.
WebKitMemoryPressureSettings* page_memory_pressure() {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, 128);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
    return settings;
}

}  // namespace

GtkGui::Window::~Window() {
    if (content != nullptr) {
        g_signal_handlers_disconnect_by_data(content, this);
        webkit_user_content_manager_unregister_script_message_handler(content, "quillo");
    }
    if (view != nullptr) {
        g_signal_handlers_disconnect_by_data(view, this);
    }
    if (widget != nullptr) {
        g_signal_handlers_disconnect_by_data(widget, this);
        gtk_widget_destroy(widget);
    }
    if (content != nullptr) {
        g_object_unref(content);
    }
}

// What answering one message needs. WebKit objects belong to the main thread: released
// anywhere else (only when the main loop is gone), they are left alone.
struct GtkGui::ReplyRefs {
    std::thread::id main_thread;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;

    ReplyRefs(WebKitScriptMessageReply* r, JSCContext* c)
        : main_thread(std::this_thread::get_id()),
          reply(webkit_script_message_reply_ref(r)),
          context(JSC_CONTEXT(g_object_ref(c))) {}
    ReplyRefs(const ReplyRefs&) = delete;
    ReplyRefs& operator=(const ReplyRefs&) = delete;
    ~ReplyRefs() {
        if (std::this_thread::get_id() != main_thread) {
            return;
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

// Carries a reply from any thread to the main thread.
class GtkGui::Target final : public ReplyTarget {
  public:
    Target(std::weak_ptr<MainQueue> queue, GtkGui* gui, std::uint64_t serial,
           std::unique_ptr<ReplyRefs> refs)
        : queue_(std::move(queue)), gui_(gui), serial_(serial), refs_(std::move(refs)) {}
    // Never delivered: only the references go back.
    ~Target() override { hand_over(std::nullopt); }

    void deliver(std::string envelope_json) override { hand_over(std::move(envelope_json)); }

  private:
    void hand_over(std::optional<std::string> text) {
        auto refs = std::move(refs_);
        auto queue = queue_.lock();
        if (!refs || !queue) {
            return;
        }
        // Posted work runs only while the Gui lives, so `gui_` is valid inside it.
        queue->post([gui = gui_, serial = serial_, refs = std::move(refs),
                     text = std::move(text)]() mutable {
            if (text) {
                gui->finish_reply(serial, std::move(refs), *text);
            }
        });
    }

    std::weak_ptr<MainQueue> queue_;
    GtkGui* gui_;
    std::uint64_t serial_;
    std::unique_ptr<ReplyRefs> refs_;
};

GtkGui::GtkGui(GtkGuiConfig config)
    : config_(std::move(config)), main_thread_(std::this_thread::get_id()), router_(*this) {
    auto self = std::make_shared<std::weak_ptr<MainQueue>>();
    queue_ = std::make_shared<MainQueue>([self] { schedule_drain(*self); });
    *self = queue_;

    WebKitWebsiteDataManager* data = nullptr;
    if (config_.web_data_dir || config_.web_cache_dir) {
        const std::string data_dir = config_.web_data_dir ? config_.web_data_dir->string() : "";
        const std::string cache_dir = config_.web_cache_dir ? config_.web_cache_dir->string() : "";
        data = webkit_website_data_manager_new(
            "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
            "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
    }
    WebKitMemoryPressureSettings* pressure = page_memory_pressure();
    context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                               data, "memory-pressure-settings", pressure,
                                               nullptr));
    webkit_memory_pressure_settings_free(pressure);
    if (data != nullptr) {
        g_object_unref(data);
    }
    // Our page is a few local files: the caches for browsing the web only cost memory.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_app_scheme(context_, config_.assets, config_.content_security_policy);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    if (config_.allow_automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    settings_ = webkit_settings_new();
    // A list page draws little and seldom: drawn on the processor, a shown window takes about
    // 120 MB less than with WebKit's composited layers (their GL buffers and the driver's
    // state, in the web process and here). A hidden window draws nothing either way.
    webkit_settings_set_hardware_acceleration_policy(settings_,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The page never navigates: a back/forward cache would only keep a copy of it.
    webkit_settings_set_enable_page_cache(settings_, FALSE);
    webkit_settings_set_enable_developer_extras(settings_, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings_,
                                                                config_.console_to_stdout);

    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 &system_prefers_dark_, nullptr);
}

GtkGui::~GtkGui() {
    queue_->close();
    pickers_.clear();
    dialogs_.clear();
    if (indicator_ != nullptr) {
        g_object_unref(indicator_);
    }
    if (tray_menu_ != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(tray_menu_));
        g_object_unref(tray_menu_);
    }
    windows_.clear();
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 system_prefers_dark_, nullptr);
    g_object_unref(settings_);
    g_object_unref(context_);
    if (loop_ != nullptr) {
        g_main_loop_unref(loop_);
    }
}

std::expected<std::unique_ptr<Gui>, GuiError> create_gtk_gui(GtkGuiConfig config) {
    if (!config.program_name.empty()) {
        g_set_prgname(config.program_name.c_str());
    }
    // GLib takes the name once per process.
    static std::once_flag named;
    std::call_once(named, [&] {
        if (!config.application_name.empty()) {
            g_set_application_name(config.application_name.c_str());
        }
    });
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(GuiError::no_display);
    }
    return std::make_unique<GtkGui>(std::move(config));
}

// ---- any thread

bool GtkGui::post(std::move_only_function<void()> work) {
    return queue_->post(std::move(work));
}

void GtkGui::emit(std::string_view event, const Json& payload) {
    post([this, event = std::string(event), text = to_page_json(payload)] {
        deliver_event(std::nullopt, event, text);
    });
}

void GtkGui::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    post([this, label = std::string(label), event = std::string(event),
          text = to_page_json(payload)] { deliver_event(label, event, text); });
}

void GtkGui::quit(int status) {
    post([this, status] {
        quit_status_ = status;
        if (loop_ != nullptr && g_main_loop_is_running(loop_)) {
            g_main_loop_quit(loop_);
        } else {
            quit_pending_ = true;
        }
    });
}

bool GtkGui::on_main_thread() const {
    return std::this_thread::get_id() == main_thread_;
}

int GtkGui::run() {
    if (!on_main_thread()) {
        return 1;
    }
    if (quit_pending_) {
        quit_pending_ = false;
        return quit_status_.value_or(0);
    }
    if (loop_ == nullptr) {
        loop_ = g_main_loop_new(nullptr, FALSE);
    }
    g_main_loop_run(loop_);
    return quit_status_.value_or(0);
}

// ---- windows

void GtkGui::set_command_handler(CommandHandler handler) {
    router_.set_command_handler(std::move(handler));
}

void GtkGui::set_window_event_handler(WindowEventHandler handler) {
    window_handler_ = std::move(handler);
}

GtkGui::Window* GtkGui::find(std::string_view label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

std::expected<GtkGui::Window*, GuiError> GtkGui::main_thread_window(std::string_view label) const {
    if (!on_main_thread()) {
        return std::unexpected(GuiError::not_main_thread);
    }
    Window* window = find(label);
    if (window == nullptr) {
        return std::unexpected(GuiError::no_such_window);
    }
    return window;
}

WebKitWebView* GtkGui::process_sharer() const {
    const Window* oldest = nullptr;
    for (const auto& [label, window] : windows_) {
        if (oldest == nullptr || window->serial < oldest->serial) {
            oldest = window.get();
        }
    }
    return oldest != nullptr ? oldest->view : nullptr;
}

bool GtkGui::window_alive(std::uint64_t serial) const {
    for (const auto& [label, window] : windows_) {
        if (window->serial == serial) {
            return true;
        }
    }
    return false;
}

std::expected<void, GuiError> GtkGui::create_window(const WindowSpec& spec) {
    if (!on_main_thread()) {
        return std::unexpected(GuiError::not_main_thread);
    }
    if (find(spec.label) != nullptr) {
        return std::unexpected(GuiError::label_in_use);
    }
    auto window = std::make_unique<Window>();
    window->gui = this;
    window->serial = next_serial_++;
    window->label = spec.label;
    window->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk = GTK_WINDOW(window->widget);
    gtk_window_set_title(gtk, spec.title.c_str());
    gtk_window_set_default_size(gtk, spec.inner_size.width, spec.inner_size.height);

    window->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content,
                                                                           "quillo", nullptr);
    WebKitUserScript* parser = webkit_user_script_new(
        reply_parser, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window->content, parser);
    webkit_user_script_unref(parser);
    // Every window's page lives in the web process of the oldest window still open: a toast
    // costs a page, not a process of its own, and a burst of toasts starts none. A related
    // view takes its web context from that window's.
    const gboolean automated = config_.allow_automation;
    if (WebKitWebView* related = process_sharer()) {
        window->view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
            window->content, "settings", settings_, "is-controlled-by-automation", automated,
            nullptr));
    } else {
        window->view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
            window->content, "settings", settings_, "is-controlled-by-automation", automated,
            nullptr));
    }
    GtkWidget* view = GTK_WIDGET(window->view);
    if (spec.min_inner_size) {
        gtk_widget_set_size_request(view, spec.min_inner_size->width,
                                    spec.min_inner_size->height);
    }
    if (spec.kind == WindowKind::toast) {
        // Fixed size: the request is the size.
        gtk_widget_set_size_request(view, spec.inner_size.width, spec.inner_size.height);
        gtk_window_set_resizable(gtk, FALSE);
        gtk_window_set_decorated(gtk, FALSE);
        gtk_window_set_keep_above(gtk, TRUE);
        gtk_window_set_skip_taskbar_hint(gtk, TRUE);
        gtk_window_set_skip_pager_hint(gtk, TRUE);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window->widget))) {
            gtk_widget_set_visual(window->widget, rgba);
        }
        gtk_widget_set_app_paintable(window->widget, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(window->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window->widget), view);
    gtk_widget_show(view);

    Window* raw = window.get();
    g_signal_connect(window->widget, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(window->widget, "focus-in-event", G_CALLBACK(on_focus_in), raw);
    g_signal_connect(window->widget, "focus-out-event", G_CALLBACK(on_focus_out), raw);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(window->view, "create", G_CALLBACK(on_create), raw);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(window->view, "web-process-terminated",
                     G_CALLBACK(on_web_process_terminated), raw);
    g_signal_connect(window->content, "script-message-with-reply-received::quillo",
                     G_CALLBACK(on_message), raw);

    webkit_web_view_load_uri(window->view, app_uri(spec.page).c_str());
    windows_.emplace(spec.label, std::move(window));
    return {};
}

std::vector<std::string> GtkGui::window_labels() const {
    std::vector<std::string> labels;
    if (!on_main_thread()) {
        return labels;
    }
    for (const auto& [label, window] : windows_) {
        labels.push_back(label);
    }
    return labels;
}

std::expected<void, GuiError> GtkGui::show(std::string_view label) {
    return expected_transform(main_thread_window(label),
                              [](Window* window) { gtk_widget_show(window->widget); });
}

std::expected<void, GuiError> GtkGui::hide(std::string_view label) {
    return expected_transform(main_thread_window(label),
                              [](Window* window) { gtk_widget_hide(window->widget); });
}

std::expected<void, GuiError> GtkGui::focus(std::string_view label) {
    auto window = main_thread_window(label);
    if (!window) {
        return std::unexpected(window.error());
    }
    GtkWidget* widget = (*window)->widget;
    if (!gtk_widget_get_visible(widget)) {
        return {};
    }
    // A window manager that prevents focus stealing wants a current timestamp.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
        time = gdk_x11_get_server_time(gdk);
    }
    gtk_window_present_with_time(GTK_WINDOW(widget), time);
    return {};
}

std::expected<void, GuiError> GtkGui::unminimize(std::string_view label) {
    return expected_transform(main_thread_window(label), [](Window* window) {
        gtk_window_deiconify(GTK_WINDOW(window->widget));
    });
}

std::expected<void, GuiError> GtkGui::close(std::string_view label) {
    return ask_close(label);
}

std::expected<void, GuiError> GtkGui::ask_close(std::string_view label) {
    auto window = main_thread_window(label);
    if (!window) {
        return std::unexpected(window.error());
    }
    // A copy: the handler may replace itself.
    const WindowEventHandler handler = window_handler_;
    const WindowEvent event{WindowEvent::Kind::close_requested, std::string(label), false};
    if (handler && handler(event) == EventAnswer::prevent_close) {
        return {};
    }
    destroy_window(label);
    return {};
}

void GtkGui::destroy_window(std::string_view label) {
    const auto it = windows_.find(label);
    if (it == windows_.end()) {
        return;
    }
    std::unique_ptr<Window> window = std::move(it->second);
    windows_.erase(it);
    router_.forget(label);
    for (auto picker = pickers_.begin(); picker != pickers_.end();) {
        // A picker of that window would answer nobody.
        picker = picker->first->parent_serial == window->serial ? pickers_.erase(picker)
                                                                : std::next(picker);
    }
    gtk_widget_hide(window->widget);
    // Not inside the window's own signal: the teardown runs from the queue (or at once, when
    // the queue is closed and drops it).
    post([window = std::move(window)]() mutable { window.reset(); });
}

std::expected<bool, GuiError> GtkGui::is_visible(std::string_view label) const {
    return expected_transform(main_thread_window(label), [](Window* window) {
        return gtk_widget_get_visible(window->widget) != FALSE;
    });
}

std::expected<void, GuiError> GtkGui::move_to(std::string_view label, Position where) {
    return expected_transform(main_thread_window(label), [where](Window* window) {
        // GTK places windows in logical pixels.
        const int scale = std::max(1, gtk_widget_get_scale_factor(window->widget));
        gtk_window_move(GTK_WINDOW(window->widget), where.x / scale, where.y / scale);
    });
}

std::optional<Monitor> GtkGui::primary_monitor() const {
    if (!on_main_thread()) {
        return std::nullopt;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return std::nullopt;
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
        return std::nullopt;
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                   static_cast<double>(scale)};
}

// ---- window signals

gboolean GtkGui::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    (void)window->gui->ask_close(window->label);
    // Never GTK's own destruction: ask_close has decided.
    return TRUE;
}

void GtkGui::focus_changed(Window* window, bool focused) {
    const WindowEventHandler handler = window_handler_;
    if (handler) {
        (void)handler(WindowEvent{WindowEvent::Kind::focus_changed, window->label, focused});
    }
}

gboolean GtkGui::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->gui->focus_changed(window, true);
    return FALSE;
}

gboolean GtkGui::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->gui->focus_changed(window, false);
    return FALSE;
}

void GtkGui::refused(Window* window, const char* uri) {
    if (config_.on_refused_navigation) {
        config_.on_refused_navigation(window->label, uri != nullptr ? uri : "");
    }
}

gboolean GtkGui::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A link dragged in or followed would take the window, and every call it may make, to a
    // page that is not ours; a new window would be a window without our gate.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    window->gui->refused(window, uri);
    return TRUE;
}

GtkWidget* GtkGui::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->gui->refused(window,
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

void GtkGui::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts without subscriptions.
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* window = static_cast<Window*>(data);
        window->gui->router_.forget(window->label);
    }
}

void GtkGui::on_web_process_terminated(WebKitWebView* view,
                                       WebKitWebProcessTerminationReason reason, gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        return;
    }
    // The page's process crashed or was killed for memory. The window lives for days in the
    // tray and would stay blank to the end; a reload starts a new process for it, and the next
    // window made to share this one's process gets that one. A page that takes its process
    // down again at once is left alone rather than restarted in a loop.
    auto* window = static_cast<Window*>(data);
    window->gui->router_.forget(window->label);
    const auto now = std::chrono::steady_clock::now();
    if (window->revived && now - *window->revived < std::chrono::seconds(10)) {
        g_warning("the page of window %s ended again at once; not reloaded",
                  window->label.c_str());
        return;
    }
    window->revived = now;
    webkit_web_view_reload(view);
}

// ---- automation (the test build only)

void GtkGui::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer data) {
    auto* gui = static_cast<GtkGui*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, gui->config_.program_name.c_str());
    const GtkGuiConfig::Version& version = gui->config_.application_version;
    webkit_application_info_set_version(info, version.major, version.minor, version.micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), gui);
}

// The session asks for a browsing context of its own: it gets the main window, the one the
// program made at its start, rather than a window outside the shell's labels and gate. Toasts
// join the session by themselves, as views controlled by automation.
WebKitWebView* GtkGui::on_automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkGui*>(data)->web_view("main");
}

// ---- the page channel

gboolean GtkGui::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    GtkGui* gui = window->gui;
    Json message;
    if (char* text = jsc_value_to_json(value, 0)) {
        message = Json::parse(text, nullptr, false);
        g_free(text);
    }
    const char* uri = webkit_web_view_get_uri(window->view);
    auto target = std::make_shared<Target>(
        gui->queue_, gui, window->serial,
        std::make_unique<ReplyRefs>(reply, jsc_value_get_context(value)));
    // Copies: routing may run a handler that closes this very window.
    const std::string label = window->label;
    gui->router_.route(label, uri != nullptr ? uri : "", message, std::move(target));
    return TRUE;
}

void GtkGui::finish_reply(std::uint64_t serial, std::unique_ptr<ReplyRefs> refs,
                          const std::string& envelope_json) {
    if (!window_alive(serial)) {
        return;
    }
    JSCValue* value = jsc_value_new_string(refs->context, envelope_json.c_str());
    webkit_script_message_reply_return_value(refs->reply, value);
    g_object_unref(value);
}

void GtkGui::deliver_event(const std::optional<std::string>& label, const std::string& event,
                           const std::string& payload_json) {
    if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) {
        return;
    }
    std::string script;
    for (const auto& [window_label, window] : windows_) {
        if ((label && *label != window_label) || !router_.listens(window_label, event)) {
            continue;
        }
        if (script.empty()) {
            script = event_script(event, payload_json);
        }
        webkit_web_view_evaluate_javascript(window->view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

GtkWindow* GtkGui::gtk_window(std::string_view label) const {
    const Window* window = find(label);
    return window == nullptr ? nullptr : GTK_WINDOW(window->widget);
}

WebKitWebView* GtkGui::web_view(std::string_view label) const {
    const Window* window = find(label);
    return window == nullptr ? nullptr : window->view;
}

}  // namespace quillo::desktop::gui
