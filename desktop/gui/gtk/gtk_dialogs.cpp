// The folder picker and the message dialogs, each answered once, on the main thread.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "desktop/gui/gtk/gtk_gui_impl.h"

namespace quillo::desktop::gui {

namespace {

// Button labels are read as mnemonics: a plain underscore must stay one.
std::string literal_label(std::string_view text) {
    std::string label;
    // Each underscore is doubled, so "a_b" becomes "a__b", which GTK shows as "a_b" with no
    // mnemonic key.
    for (char c : text) {
        label += c;
        if (c == '_') {
            label += '_';
        }
    }
    return label;
}

}  // namespace

// ---- folder picker

GtkGui::Picker::~Picker() {
    // Handlers keyed by this are disconnected first, so a late response cannot call finish_pick
    // with a freed picker. The unref balances the reference from gtk_file_chooser_native_new.
    if (native != nullptr) {
        g_signal_handlers_disconnect_by_data(native, this);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
        g_object_unref(native);
    }
}

void GtkGui::pick_folder(const std::string& label, FolderRequest request, Reply reply) {
    Window* window = find(label);
    // An unknown label returns without answering reply or showing anything.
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
        // The error_code overload makes a missing or unreadable path return false instead of
        // throwing, so the chooser keeps its own start folder.
        if (std::filesystem::is_directory(*request.default_path, error)) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(picker->native),
                                                request.default_path->c_str());
        }
    }
    picker->gui = this;
    Picker* raw = picker.get();
    // Only the raw pointer goes to GTK. finish_pick looks it up in pickers_ before using it.
    g_signal_connect(picker->native, "response",
                     G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer data) {
                         auto* self = static_cast<Picker*>(data);
                         self->gui->finish_pick(self, response);
                     }),
                     raw);
    // pickers_ owns the picker until its answer, and it is stored before the dialog shows.
    pickers_.emplace(raw, std::move(picker));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(raw->native));
}

void GtkGui::finish_pick(Picker* picker, gint response) {
    const auto it = pickers_.find(picker);
    // A picker no longer in the map was already answered, so a second response does nothing.
    if (it == pickers_.end()) {
        return;
    }
    std::unique_ptr<Picker> owned = std::move(it->second);
    pickers_.erase(it);
    // Only Accept reads a filename. Cancel or closing leaves path null and resolves with null.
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
    // Runs on every branch. g_free accepts null.
    g_free(path);
    // Not inside the dialog's own signal.
    post([owned = std::move(owned)]() mutable { owned.reset(); });
}

// ---- message dialogs

GtkGui::Dialog::~Dialog() {
    // Handlers keyed by this are disconnected before destroying, and the unref balances the
    // g_object_ref taken in show_message_dialog.
    if (widget != nullptr) {
        g_signal_handlers_disconnect_by_data(widget, this);
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    }
}

std::expected<void, GuiError> GtkGui::show_message_dialog(const MessageDialogSpec& spec,
                                                          DialogAnswerHandler on_answer) {
    // Off the main thread nothing is built and on_answer is never called.
    if (!on_main_thread()) {
        return std::unexpected(GuiError::not_main_thread);
    }
    auto dialog = std::make_unique<Dialog>();
    dialog->on_answer = std::move(on_answer);
    // The "%s" format keeps percent signs in the message from being read as directives.
    dialog->widget = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_INFO,
                                            GTK_BUTTONS_NONE, "%s", spec.message.c_str());
    // Ours until the answer is handled, whatever GTK does with the window meanwhile.
    g_object_ref(dialog->widget);
    gtk_window_set_title(GTK_WINDOW(dialog->widget), spec.title.c_str());
    // Cancel is added before confirm. Both labels go through literal_label.
    gtk_dialog_add_button(GTK_DIALOG(dialog->widget), literal_label(spec.cancel_label).c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog->widget), literal_label(spec.confirm_label).c_str(),
                          GTK_RESPONSE_OK);
    // Makes confirm the default button.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog->widget), GTK_RESPONSE_OK);
    dialog->gui = this;
    Dialog* raw = dialog.get();
    g_signal_connect(dialog->widget, "response",
                     G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                         auto* self = static_cast<Dialog*>(data);
                         self->gui->finish_dialog(self, response);
                     }),
                     raw);
    // dialogs_ owns the dialog until finish_dialog removes it.
    dialogs_.emplace(raw, std::move(dialog));
    gtk_window_present(GTK_WINDOW(raw->widget));
    return {};
}

void GtkGui::finish_dialog(Dialog* dialog, gint response) {
    const auto it = dialogs_.find(dialog);
    // Already answered, so a repeated response is ignored.
    if (it == dialogs_.end()) {
        return;
    }
    std::unique_ptr<Dialog> owned = std::move(it->second);
    dialogs_.erase(it);
    // Hidden at once, but destroyed only later, from the queue.
    gtk_widget_hide(owned->widget);
    // Anything besides OK or Cancel, such as closing the window, counts as dismissed.
    const DialogAnswer answer = response == GTK_RESPONSE_OK       ? DialogAnswer::confirm
                                : response == GTK_RESPONSE_CANCEL ? DialogAnswer::cancel
                                                                  : DialogAnswer::dismissed;
    // An empty handler is skipped, but the dialog is still freed.
    if (owned->on_answer) {
        owned->on_answer(answer);
    }
    // As with the picker, destruction waits until the queue runs, outside the response signal.
    post([owned = std::move(owned)]() mutable { owned.reset(); });
}

}  // namespace quillo::desktop::gui
