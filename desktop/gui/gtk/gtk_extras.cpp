// The window layer's services beside the windows: theme, folder picker, message dialogs, the
// tray, the default icon and the clipboard.

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/gui/gtk/gtk_gui_impl.h"

namespace quillo::desktop::gui {

namespace {

// Button labels are read as mnemonics: a plain underscore must stay one.
std::string literal_label(std::string_view text) {
    std::string label;
    for (char c : text) {
        label += c;
        if (c == '_') {
            label += '_';
        }
    }
    return label;
}

}  // namespace

// ---- theme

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

// ---- folder picker

GtkGui::Picker::~Picker() {
    if (native != nullptr) {
        g_signal_handlers_disconnect_by_data(native, this);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
        g_object_unref(native);
    }
}

void GtkGui::pick_folder(const std::string& label, FolderRequest request, Reply reply) {
    Window* window = find(label);
    if (window == nullptr) {
        return;
    }
    auto picker = std::make_unique<Picker>();
    picker->parent_serial = window->serial;
    picker->reply = std::move(reply);
    const std::string title = request.title.value_or("Choose a folder");
    picker->native =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window->widget),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(picker->native), TRUE);
    if (request.default_path) {
        std::error_code error;
        if (std::filesystem::is_directory(*request.default_path, error)) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(picker->native),
                                                request.default_path->c_str());
        }
    }
    picker->gui = this;
    Picker* raw = picker.get();
    g_signal_connect(picker->native, "response",
                     G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer data) {
                         auto* self = static_cast<Picker*>(data);
                         self->gui->finish_pick(self, response);
                     }),
                     raw);
    pickers_.emplace(raw, std::move(picker));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(raw->native));
}

void GtkGui::finish_pick(Picker* picker, gint response) {
    const auto it = pickers_.find(picker);
    if (it == pickers_.end()) {
        return;
    }
    std::unique_ptr<Picker> owned = std::move(it->second);
    pickers_.erase(it);
    char* path = response == GTK_RESPONSE_ACCEPT
                     ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(owned->native))
                     : nullptr;
    if (path == nullptr) {
        owned->reply->resolve(nullptr);
    } else if (g_utf8_validate(path, -1, nullptr)) {
        owned->reply->resolve(std::string(path));
    } else {
        // The page could only name some other folder.
        owned->reply->reject_text("the chosen folder's path is not UTF-8 text");
    }
    g_free(path);
    // Not inside the dialog's own signal.
    post([owned = std::move(owned)]() mutable { owned.reset(); });
}

// ---- message dialogs

GtkGui::Dialog::~Dialog() {
    if (widget != nullptr) {
        g_signal_handlers_disconnect_by_data(widget, this);
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    }
}

std::expected<void, GuiError> GtkGui::show_message_dialog(const MessageDialogSpec& spec,
                                                          DialogAnswerHandler on_answer) {
    if (!on_main_thread()) {
        return std::unexpected(GuiError::not_main_thread);
    }
    auto dialog = std::make_unique<Dialog>();
    dialog->on_answer = std::move(on_answer);
    dialog->widget = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_INFO,
                                            GTK_BUTTONS_NONE, "%s", spec.message.c_str());
    // Ours until the answer is handled, whatever GTK does with the window meanwhile.
    g_object_ref(dialog->widget);
    gtk_window_set_title(GTK_WINDOW(dialog->widget), spec.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog->widget), literal_label(spec.cancel_label).c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog->widget), literal_label(spec.confirm_label).c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog->widget), GTK_RESPONSE_OK);
    dialog->gui = this;
    Dialog* raw = dialog.get();
    g_signal_connect(dialog->widget, "response",
                     G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                         auto* self = static_cast<Dialog*>(data);
                         self->gui->finish_dialog(self, response);
                     }),
                     raw);
    dialogs_.emplace(raw, std::move(dialog));
    gtk_window_present(GTK_WINDOW(raw->widget));
    return {};
}

void GtkGui::finish_dialog(Dialog* dialog, gint response) {
    const auto it = dialogs_.find(dialog);
    if (it == dialogs_.end()) {
        return;
    }
    std::unique_ptr<Dialog> owned = std::move(it->second);
    dialogs_.erase(it);
    gtk_widget_hide(owned->widget);
    const DialogAnswer answer = response == GTK_RESPONSE_OK       ? DialogAnswer::confirm
                                : response == GTK_RESPONSE_CANCEL ? DialogAnswer::cancel
                                                                  : DialogAnswer::dismissed;
    if (owned->on_answer) {
        owned->on_answer(answer);
    }
    post([owned = std::move(owned)]() mutable { owned.reset(); });
}

// ---- tray and icon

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

// ---- clipboard

void GtkGui::read_clipboard_text(ClipboardTextHandler done) {
    auto handler = std::make_shared<ClipboardTextHandler>(std::move(done));
    const bool posted = post([handler] {
        auto* keep = new std::shared_ptr<ClipboardTextHandler>(handler);
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<std::shared_ptr<ClipboardTextHandler>> owned(
                    static_cast<std::shared_ptr<ClipboardTextHandler>*>(data));
                (**owned)(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
            },
            keep);
    });
    if (!posted) {
        (*handler)(std::nullopt);
    }
}

}  // namespace quillo::desktop::gui
