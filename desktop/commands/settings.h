#pragma once
// Reading every setting at once for the page, and the nine setters. Each setter checks its
// values before anything is written (refusals are code "invalid"), writes through the manager
// (a failed write is code "storage" and changes nothing in memory), and only then puts the
// change into effect: the global limit reaches the bandwidth limiter, the number of downloads
// at once replaces the manager's maximum and pumps the queue, the schedule starts or stops
// downloads at once, and start at login follows its switch. The others are read by their users
// at their next use.
//
// The view is not one snapshot: a setter running at the same time may leave it with some values
// from before its write and some from after.
//
// Blocking calls from any thread; each read or write is one statement under the store's lock.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/manager.h"
#include "desktop/commands/answer.h"
#include "desktop/commands/records.h"
#include "desktop/commands/services.h"

namespace quillo::desktop::commands {

// {globalLimit, maxActive, defaultDir, maxConnections, adaptive, version, schedule,
//  scheduleOpen, autoUpdate, autostart, showOnHandoff, showOnError, extensionSeen, notifyDone,
//  sortByType, watchClipboard, whenDone}, in this order. Fails only when default_dir cannot be
// read; every later read that fails gives the value of a missing row.
[[nodiscard]] CommandResult get_settings(core::DownloadManager& manager,
                                         const PathResolver& paths);

[[nodiscard]] CommandResult set_global_limit(core::DownloadManager& manager,
                                             const std::optional<std::string>& limit);
[[nodiscard]] CommandResult set_max_active(core::DownloadManager& manager, std::uint64_t count);
// max_connections first, then adaptive: when only the second write fails, the first stays.
[[nodiscard]] CommandResult set_connections(core::DownloadManager& manager, std::uint64_t count,
                                            bool adaptive);
// Times "HH:MM" or "H:MM", white space around them allowed.
[[nodiscard]] CommandResult set_schedule(core::DownloadManager& manager,
                                         const ScheduleDto& schedule);
[[nodiscard]] CommandResult set_auto_update(core::DownloadManager& manager, bool enabled);
// After a successful write the switch follows the stored value; its failure is one line in
// `log` and the answer is still null.
[[nodiscard]] CommandResult set_autostart(core::DownloadManager& manager, Autostart& autostart,
                                          bool enabled, std::ostream& log);
// Only notify_done, sort_by_type, show_on_error, show_on_handoff and watch_clipboard, exactly.
[[nodiscard]] CommandResult set_flag(core::DownloadManager& manager, std::string_view key,
                                     bool enabled);
// "sleep", "shutdown" or "nothing", exactly.
[[nodiscard]] CommandResult set_when_done(core::DownloadManager& manager,
                                          std::string_view action);
// The trimmed text, which must be the absolute path of an existing folder (links followed).
[[nodiscard]] CommandResult set_default_dir(core::DownloadManager& manager, std::string_view dir);

}  // namespace quillo::desktop::commands
