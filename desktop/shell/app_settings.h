#pragma once
// How the shell reads its own "app." settings. Every flag has one of two rules: on unless the
// stored text is exactly "0" (zero-off), or off unless it is exactly "1" (one-on). A failed
// read counts as a missing row, so a store in trouble leaves each flag at its default.
//
// Blocking calls from any thread (one settings read under the store's lock).

#include <string_view>

#include "core/manager.h"

namespace quillo::desktop::shell {

inline constexpr std::string_view setting_show_on_error = "show_on_error";
inline constexpr std::string_view setting_notify_done = "notify_done";
inline constexpr std::string_view setting_when_done = "when_done";
inline constexpr std::string_view setting_watch_clipboard = "watch_clipboard";
inline constexpr std::string_view setting_tray_hint_off = "tray_hint_off";

[[nodiscard]] bool zero_off_setting(core::DownloadManager& manager, std::string_view key);
[[nodiscard]] bool one_on_setting(core::DownloadManager& manager, std::string_view key);

}  // namespace quillo::desktop::shell
