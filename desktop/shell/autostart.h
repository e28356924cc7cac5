#pragma once
// The start at login follows the setting "autostart": on unless the stored text is exactly "0"
// (a missing row or a failed read counts as on). The set-up step syncs it at every start.
//
// Blocking calls from any thread: one settings read, then the switch's own work.

#include <iosfwd>

#include "core/manager.h"
#include "desktop/commands/services.h"

namespace quillo::desktop::shell {

[[nodiscard]] bool autostart_enabled(core::DownloadManager& manager);

// Turns the switch as autostart_enabled says; a failure is one line on `log`, "start at
// login: " and the reason, and nothing else happens. Without a switch nothing happens.
void sync_autostart(commands::Autostart* autostart, core::DownloadManager& manager,
                    std::ostream& log);

}  // namespace quillo::desktop::shell
