// The notification-area indicator with its menu, and the program's default icon.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "desktop/gui/gtk/gtk_gui_impl.h"

namespace quillo::desktop::gui {

std::expected<void, GuiError> GtkGui::set_default_icon(
    std::span<const std::vector<std::uint8_t>> images) {
    if (!on_main_thread()) {
        return std::unexpected(GuiError::not_main_thread);
    }
    GList* list = nullptr;
    bool all_read = !images.empty();
    for (const auto& image : images) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        const bool wrote = gdk_pixbuf_loader_write(loader, image.data(), image.size(), nullptr);
        // Closed once whatever the write did: a loader must not be dropped open.
        const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
        GdkPixbuf* pixbuf = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (pixbuf != nullptr) {
            list = g_list_append(list, g_object_ref(pixbuf));
        } else {
            all_read = false;
        }
        g_object_unref(loader);
    }
    if (all_read) {
        gtk_window_set_default_icon_list(list);
    }
    g_list_free_full(list, g_object_unref);
    if (!all_read) {
        return std::unexpected(GuiError::bad_icon);
    }
    return {};
}

void GtkGui::on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* gui = static_cast<GtkGui*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillo-item"));
    // A copy: the handler may be replaced while it runs.
    const TrayHandler handler = gui->tray_handler_;
    if (handler && id != nullptr) {
        handler(id);
    }
}

std::expected<void, GuiError> GtkGui::build_tray(const TraySpec& spec, TrayHandler on_item) {
    if (!on_main_thread()) {
        return std::unexpected(GuiError::not_main_thread);
    }
    if (indicator_ != nullptr) {
        return std::unexpected(GuiError::tray_exists);
    }
    tray_handler_ = std::move(on_item);
    // An indicator names its icon from a theme: an image file's folder becomes the theme path.
    std::string icon = spec.icon;
    std::string theme_path;
    if (const std::filesystem::path path(spec.icon); path.is_absolute()) {
        theme_path = path.parent_path().string();
        icon = path.stem().string();
    }
    indicator_ = app_indicator_new(spec.id.c_str(), icon.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!theme_path.empty()) {
        // Where no tray host listens, the indicator falls back to a status icon, which first
        // looks for this folder in GTK's icon search path and, when it is not there, reads on
        // past the end of that list (a crash under AddressSanitizer, undefined anywhere).
        // Added here first, the look-up finds it inside the list.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), theme_path.c_str());
        app_indicator_set_icon_theme_path(indicator_, theme_path.c_str());
    }
    app_indicator_set_title(indicator_, spec.title.c_str());

    tray_menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(tray_menu_);
    for (const TrayItem& item : spec.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(entry), "quillo-item", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), entry);
        if (item.id == spec.secondary_activate_item) {
            app_indicator_set_secondary_activate_target(indicator_, entry);
        }
    }
    gtk_widget_show_all(GTK_WIDGET(tray_menu_));
    app_indicator_set_menu(indicator_, tray_menu_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

}  // namespace quillo::desktop::gui
