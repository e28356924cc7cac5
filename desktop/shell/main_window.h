#pragma once
// The main window ("main"): created hidden at start, shown by the set-up step unless the
// program started in the background, and brought forward whenever the user or the browser
// asks for the application.

#include <string_view>

#include "desktop/gui/gui.h"

namespace quillo::desktop::shell {

inline constexpr std::string_view main_window_label = "main";

// Main thread: show, restore from minimized, focus; each step's failure is ignored.
void show_main_window(gui::Gui& gui);
// Any thread: posts show_main_window; a Gui that is shutting down drops it.
void post_show_main_window(gui::Gui& gui);

}  // namespace quillo::desktop::shell
