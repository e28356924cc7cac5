#pragma once
// The page's calls into the command dispatch, and the window events the shell listens to.

#include "desktop/gui/gui.h"
#include "desktop/shell/app.h"

namespace quillo::desktop::shell {

// Hands every page call to the command dispatch with the application's current command
// context, and turns the dispatch's answer into the page's reply. Installed by run() before the
// set-up step; a call that arrives once the commands are stopped is answered as canceled.
void install_command_dispatch(App& app);

// The window events: a window that gains the focus may start an update check; the close box of
// the main window hides it, and the program goes on.
void install_window_event_handler(App& app);
gui::EventAnswer on_window_event(App& app, const gui::WindowEvent& event);

}  // namespace quillo::desktop::shell
