#pragma once
// The main window: made hidden from the fixed configuration when the program starts, shown by
// the set-up step unless the program started in the background, and brought forward whenever
// the user or the browser asks for the application.

#include <expected>

#include "desktop/gui/gui.h"

namespace quillo::desktop::shell {

inline constexpr std::string_view main_window_label = "main";

// The configured main window, hidden.
[[nodiscard]] gui::WindowSpec main_window_spec();

// Shows the main window, restores it when minimized and gives it the focus. Main thread.
std::expected<void, gui::GuiError> show_main_window(gui::Gui& gui);

// Posts show_main_window to the main thread and returns at once; any thread.
void post_show_main_window(gui::Gui& gui);

}  // namespace quillo::desktop::shell
