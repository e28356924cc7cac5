/*
 * Reads app settings as on/off flags.
 */
#include "desktop/shell/app_settings.h"

#include "core/settings.h"

namespace quillo::desktop::shell {

bool zero_off_setting(core::DownloadManager& manager, std::string_view key) {
    const auto value = core::get_app_setting(manager, key);
    // The outer check is whether the read succeeded and the inner one whether a row exists; both
    // must hold before the text is compared.
    return !(value && value->has_value() && **value == "0");
}

bool one_on_setting(core::DownloadManager& manager, std::string_view key) {
    const auto value = core::get_app_setting(manager, key);
    return value && value->has_value() && **value == "1";
}

}  // namespace quillo::desktop::shell
