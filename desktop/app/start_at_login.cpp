/*
 * Reads the autostart switch and pushes its value to the platform's start-at-login switch, logging
 * a failure instead of returning it.
 */
#include "desktop/app/start_at_login.h"

#include <iostream>

#include "desktop/app/app_settings.h"

namespace quillo::desktop {

bool autostart_enabled(core::DownloadManager& manager) {
    return read_app_flag(manager, app_flags::autostart);
}

void sync_autostart(platform::Autostart& autostart, core::DownloadManager& manager,
                    std::ostream& log) {
    // The setting is read anew on each call, so calling this after every change keeps the switch
    // in step.
    if (auto done = autostart.set_enabled(autostart_enabled(manager)); !done) {
        log << "start at login: " << done.error() << '\n' << std::flush;
    }
}

void sync_autostart(platform::Autostart& autostart, core::DownloadManager& manager) {
    sync_autostart(autostart, manager, std::cerr);
}

}  // namespace quillo::desktop
