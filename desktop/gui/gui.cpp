/*
 * Maps the GUI's error codes to text and offers a blocking clipboard read for threads other than
 * the main one. The request goes out through read_clipboard_text, and the caller waits on a shared
 * answer until it arrives, its stop token is triggered, or the time budget runs out.
 */
#include "desktop/gui/gui.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace quillo::desktop::gui {

std::string_view gui_error_text(GuiError error) {
    switch (error) {
        case GuiError::no_display:
            return "no display to open windows on";
        case GuiError::not_main_thread:
            return "window operation called off the main thread";
        case GuiError::no_such_window:
            return "no window with that label";
        case GuiError::label_in_use:
            return "a window with that label is open";
        case GuiError::bad_icon:
            return "the icon is not a readable image";
        case GuiError::tray_exists:
            return "the tray icon exists already";
    }
    // Reached only for a value outside the named enumerators, since every named case returns.
    return "window layer failure";
}

std::optional<std::string> wait_clipboard_text(Gui& gui, std::stop_token stop,
                                               std::chrono::milliseconds budget) {
    // Shared with the main thread's answer, which may come after this wait has given up.
    struct Answer {
        std::mutex mutex;
        std::condition_variable_any cv;
        bool done = false;
        std::optional<std::string> text;
    };
    // The callback holds its own shared reference, so the Answer outlives this function when the
    // main thread answers after the wait has given up.
    auto answer = std::make_shared<Answer>();
    gui.read_clipboard_text([answer](std::optional<std::string> text) {
        {
            std::lock_guard lock(answer->mutex);
            answer->text = std::move(text);
            answer->done = true;
        }
        answer->cv.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    // A timeout and a stop request both return nullopt, the same value as an empty clipboard, so
    // the caller cannot tell them apart.
    if (!answer->cv.wait_for(lock, stop, budget, [&] { return answer->done; })) {
        return std::nullopt;
    }
    return std::move(answer->text);
}

}  // namespace quillo::desktop::gui
