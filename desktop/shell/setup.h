#pragma once
// The set-up step: run once on the main thread, after the main window exists (hidden) and
// before the window loop runs. It opens the download manager and starts the shell's
// background activities, each in its place of a fixed order (setup.cpp lists them). A failing
// step ends the set-up with its error, and the program ends (status 101) without a window.

#include <expected>
#include <filesystem>
#include <string>

#include "desktop/shell/app.h"

namespace quillo::desktop::shell {

inline constexpr std::string_view database_file = "quillo.db";

[[nodiscard]] std::expected<void, std::string> setup_app(App& app);

// The commands' context built from what the application has registered so far. Main thread.
void refresh_command_context(App& app);

// The browser bridge's server on its thread, and its end (joined). Main thread.
void start_bridge_server(App& app);
void stop_bridge_server(App& app);

}  // namespace quillo::desktop::shell
