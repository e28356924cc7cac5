#include "desktop/app/app_settings.h"

#include "core/settings.h"

namespace quillo::desktop {

bool read_app_flag(core::DownloadManager& manager, std::string_view key, FlagDefault sense) {
    const auto stored = core::get_app_setting(manager, key);
    if (!stored || !stored->has_value()) {
        return sense == FlagDefault::On;
    }
    return sense == FlagDefault::On ? **stored != "0" : **stored == "1";
}

}  // namespace quillo::desktop
