// The window layer's own: the web context that every window's page shares, the queue of work
// for the main thread, the main loop, and the automation session of the test build.

#include "desktop/gui/gtk/gtk_gui.h"

#include <expected>
#include <mutex>
#include <utility>

#include "desktop/gui/gtk/gtk_gui_impl.h"

namespace quillo::desktop::gui {

namespace {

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
    kept_toast_.reset();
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

}  // namespace quillo::desktop::gui
