#pragma once
// The start at login follows the setting `autostart`, read as desktop/app/app_settings.h
// reads every switch. The set-up step calls sync_autostart at every start, and the settings
// command after each change of the setting.
//
// THREADS. Both are blocking calls from any thread: a settings read (the store's lock for one
// statement) and, for the sync, the switch's file work.

#include <iosfwd>

#include "core/manager.h"
#include "platform/autostart.h"

namespace quillo::desktop {

[[nodiscard]] bool autostart_enabled(core::DownloadManager& manager);

// Turns the start at login on or off as autostart_enabled says. A failure of the switch is
// written to `log` as one line, "start at login: " and the reason, and is otherwise ignored.
void sync_autostart(platform::Autostart& autostart, core::DownloadManager& manager,
                    std::ostream& log);
// The same, writing to standard error.
void sync_autostart(platform::Autostart& autostart, core::DownloadManager& manager);

}  // namespace quillo::desktop
