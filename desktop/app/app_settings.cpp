/*
 * Reads and writes the shell's on/off switches through the manager's app settings, mapping stored
 * text to a bool by each switch's default sense and a bool back to "1" or "0".
 */
#include "desktop/app/app_settings.h"

#include "core/settings.h"

namespace quillo::desktop {

bool read_app_flag(core::DownloadManager& manager, AppFlag flag) {
    const auto stored = core::get_app_setting(manager, flag.key);
    // `stored` is an expected holding an optional, so a failed read and a missing row both give
    // the default.
    if (!stored || !stored->has_value()) {
        return flag.sense == FlagDefault::On;
    }
    return flag.sense == FlagDefault::On ? **stored != "0" : **stored == "1";
}

std::expected<void, core::ManagerError> write_app_flag(core::DownloadManager& manager,
                                                       AppFlag flag, bool on) {
    return core::set_app_setting(manager, flag.key, on ? "1" : "0");
}

}  // namespace quillo::desktop
