// The windows: made, shown, moved and closed on the main thread, their signals, and what their
// pages ask of their own window (theme, closing).

#include <gdk/gdkx.h>

#include <expected>
#include <type_traits>
#include <utility>

#include "desktop/gui/gtk/gtk_gui_impl.h"
#include "desktop/gui/page_gate.h"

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

// A toast comes up while the user may be typing in another window, so the window manager is
// told not to focus it (a user time of 0, see create_window) each time it maps: a kept toast
// that the user once clicked into carries the time of that click, which would let it take the
// focus again.
void show_unfocused(GtkWidget* widget) {
    if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
        gdk_x11_window_set_user_time(gdk, 0);
    }
    gtk_widget_show(widget);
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

// ---- windows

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
    if (spec.kind == WindowKind::toast && kept_toast_ != nullptr) {
        return reopen_toast(spec);
    }
    auto window = std::make_unique<Window>();
    window->gui = this;
    window->serial = next_serial_++;
    window->label = spec.label;
    window->kind = spec.kind;
    window->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk = GTK_WINDOW(window->widget);
    gtk_window_set_title(gtk, spec.title.c_str());
    gtk_window_set_default_size(gtk, spec.inner_size.width, spec.inner_size.height);

    window->content = open_page_channel();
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
        // It comes up while the user types in another window: mapped with a user time of 0,
        // which tells the window manager not to focus it, so that a key meant for that window
        // never reaches the toast. It still takes the focus when the user gives it (a click,
        // the window manager's keys).
        gtk_window_set_focus_on_map(gtk, FALSE);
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

// TOASTS KEPT. A toast's page is the whole page, loaded in the web process of the main
// window's page, and the program's main thread waits (up to half a second) for the first
// drawing of a new view whose page is still loading, the main window's drawing held behind it:
// a toast made afresh each time froze the main window for about that long, and a burst of them
// for most of the burst. So a toast that closes keeps its window and loaded page, hidden and
// out of the labels (its page is refused every call meanwhile), and the next toast takes them:
// its address differs only in the fragment that names the download, which the page follows
// without loading again. The page subscribes to no event, so it loses nothing with the closed
// toast's subscriptions. A new toast window (the first, or after a toast closed before its page
// had loaded) is shown only once its page has loaded (show()).
std::expected<void, GuiError> GtkGui::reopen_toast(const WindowSpec& spec) {
    std::unique_ptr<Window> window = std::move(kept_toast_);
    window->label = spec.label;
    // Replies owed to the page's calls from its last toast go nowhere.
    window->serial = next_serial_++;
    gtk_window_set_title(GTK_WINDOW(window->widget), spec.title.c_str());
    webkit_web_view_load_uri(window->view, app_uri(spec.page).c_str());
    windows_.emplace(spec.label, std::move(window));
    return {};
}

// Hidden by posted work: the newest toast takes the window of the one it replaces at once, and
// then shows the next download in place, never unmapped and mapped again (a picture of the last
// card would show for a moment).
void GtkGui::keep_toast(std::unique_ptr<Window> window) {
    window->label.clear();
    window->show_when_loaded = false;
    if (kept_toast_ != nullptr) {
        gtk_widget_hide(kept_toast_->widget);
        post([older = std::move(kept_toast_)]() mutable { older.reset(); });
    }
    kept_toast_ = std::move(window);
    post([this, serial = kept_toast_->serial] {
        if (kept_toast_ != nullptr && kept_toast_->serial == serial) {
            gtk_widget_hide(kept_toast_->widget);
        }
    });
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
    return expected_transform(main_thread_window(label), [](Window* window) {
        if (window->kind != WindowKind::toast) {
            gtk_widget_show(window->widget);
            return;
        }
        // Drawn first while its page still loads, a toast would hold the program's main
        // thread (see TOASTS KEPT); nothing of it shows before its page has drawn anyway.
        if (!window->loaded) {
            window->show_when_loaded = true;
            return;
        }
        show_unfocused(window->widget);
    });
}

std::expected<void, GuiError> GtkGui::hide(std::string_view label) {
    return expected_transform(main_thread_window(label), [](Window* window) {
        window->show_when_loaded = false;
        gtk_widget_hide(window->widget);
    });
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
    if (window->kind == WindowKind::toast && window->loaded) {
        keep_toast(std::move(window));
        return;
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
    auto* window = static_cast<Window*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            window->loaded = false;
            break;
        case WEBKIT_LOAD_COMMITTED:
            // A new document starts without subscriptions.
            window->gui->router_.forget(window->label);
            break;
        case WEBKIT_LOAD_FINISHED:
            window->loaded = true;
            if (std::exchange(window->show_when_loaded, false)) {
                show_unfocused(window->widget);
            }
            break;
        default:
            break;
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

// ---- what a page asks of its own window

void GtkGui::set_theme(const std::string&, std::optional<Theme> theme) {
    // GTK 3 keeps one dark-theme preference for the whole screen, so the choice of one page
    // holds for all our windows (the pages share it through their storage anyway). None goes
    // back to what the system said at start.
    const gboolean dark = theme ? (*theme == Theme::dark) : system_prefers_dark_;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

void GtkGui::close_window(const std::string& label) {
    // After the reply, which is queued already.
    post([this, label] { (void)ask_close(label); });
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
