// The clipboard's text, read on the main thread and handed to whoever asked.

#include <memory>
#include <string>
#include <utility>

#include "desktop/gui/gtk/gtk_gui_impl.h"

namespace quillo::desktop::gui {

// Hands the clipboard's text to done, read on the main thread. The handler is shared so the posted
// work and the fallback can both reach it. A heap copy of that share rides through GTK's C
// callback, which takes and frees it after the call. No text gives nullopt, and when post returns
// false, done gets nullopt at once on the caller's thread.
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
