/*
 * Turns the login-start switch to match the stored autostart setting, logging any refusal.
 */
#include "desktop/shell/autostart.h"

#include <ostream>

#include "core/settings.h"

namespace quillo::desktop::shell {

bool autostart_enabled(core::DownloadManager& manager) {
    const auto value = core::get_app_setting(manager, "autostart");
    // This is the same zero-off rule as zero_off_setting, applied to the fixed key "autostart".
    return !(value && value->has_value() && **value == "0");
}

void sync_autostart(commands::Autostart* autostart, core::DownloadManager& manager,
                    std::ostream& log) {
    if (autostart == nullptr) {
        return;
    }
    if (auto done = autostart->set_enabled(autostart_enabled(manager)); !done) {
        log << "start at login: " << done.error() << '\n' << std::flush;
    }
}

}  // namespace quillo::desktop::shell
