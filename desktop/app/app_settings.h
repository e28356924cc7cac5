#pragma once
// The shell's switches among the "app." settings rows. Each key is read in one sense by every
// reader: a default-on switch is off only when its row is exactly "0", a default-off switch is
// on only when its row is exactly "1"; a missing row, a failed read or any other text ("false",
// "00", "1 ") gives the default.
//
// Blocking calls from any thread: one settings read under the store's lock.

#include <string_view>

#include "core/manager.h"

namespace quillo::desktop {

enum class FlagDefault { On, Off };

[[nodiscard]] bool read_app_flag(core::DownloadManager& manager, std::string_view key,
                                 FlagDefault sense);

}  // namespace quillo::desktop
