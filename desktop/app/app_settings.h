#pragma once
// The shell's "app." settings rows: one table of the switches, each with its key and its
// default, and the keys of the two text settings beside them. Every reader and writer of a
// switch goes through this file, so a key is spelled and a default stated only here.
//
// A switch is read in one sense by every reader: a default-on switch is off only when its row
// is exactly "0", a default-off switch is on only when its row is exactly "1"; a missing row, a
// failed read or any other text ("false", "00", "1 ") gives the default. Writing stores "1" or
// "0".
//
// THREADS. Blocking calls from any thread: one settings statement under the store's lock.

#include <expected>
#include <string_view>

#include "core/manager_error.h"
#include "core/manager.h"

namespace quillo::desktop {

enum class FlagDefault { On, Off };

struct AppFlag {
    std::string_view key;
    FlagDefault sense;
};

namespace app_flags {
inline constexpr AppFlag auto_update{"auto_update", FlagDefault::On};
inline constexpr AppFlag autostart{"autostart", FlagDefault::On};
inline constexpr AppFlag extension_seen{"extension_seen", FlagDefault::Off};
inline constexpr AppFlag notify_done{"notify_done", FlagDefault::On};
inline constexpr AppFlag show_on_error{"show_on_error", FlagDefault::On};
inline constexpr AppFlag show_on_handoff{"show_on_handoff", FlagDefault::Off};
inline constexpr AppFlag sort_by_type{"sort_by_type", FlagDefault::On};
inline constexpr AppFlag tray_hint_off{"tray_hint_off", FlagDefault::Off};
inline constexpr AppFlag watch_clipboard{"watch_clipboard", FlagDefault::On};
}  // namespace app_flags

// Stored as written; a missing row means the default folder, and "nothing" to do when done.
inline constexpr std::string_view setting_default_dir = "default_dir";
inline constexpr std::string_view setting_when_done = "when_done";

[[nodiscard]] bool read_app_flag(core::DownloadManager& manager, AppFlag flag);

[[nodiscard]] std::expected<void, core::ManagerError> write_app_flag(
    core::DownloadManager& manager, AppFlag flag, bool on);

}  // namespace quillo::desktop
