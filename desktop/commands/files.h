#pragma once
// Handing a download's file or folder to the desktop, and opening the folder of the companion
// browser extension that the installation puts beside the program. Nothing here changes a
// download, a setting or a file; each command ends in one call of the opener, which gets the
// stored path's own bytes (never a display text) and does not wait for the program it starts.
//
// The record is read once: a file that disappears between the check and the opener's call
// makes the opener fail ("open_failed").
//
// Blocking calls from any thread; `stop` ends the opener's wait for the desktop.

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "core/manager.h"
#include "desktop/commands/answer.h"
#include "desktop/commands/services.h"

namespace quillo::desktop::commands {

// The folder beside the program that holds the browser extension.
inline constexpr std::string_view extension_folder_name = "extension";

// The finished file of a completed download whose recorded path still names something (a
// folder there passes too): invalid "unknown download id", the manager's not_found or storage,
// "not_ready" for any other state (the disk is not looked at), "missing" when no path is
// recorded or nothing is found at it.
[[nodiscard]] std::expected<std::filesystem::path, CommandError> resolve_finished_file(
    core::DownloadManager& manager, std::string_view id);

// Opens the finished file with its program; the opener's failure is "open_failed".
[[nodiscard]] CommandResult open_file(core::DownloadManager& manager, Opener& opener,
                                      std::string_view id, std::stop_token stop = {});

// Shows the finished file selected in its folder when it is there, otherwise (any state, or a
// file that has gone) opens the folder the download saves into.
[[nodiscard]] CommandResult show_in_folder(core::DownloadManager& manager, Opener& opener,
                                           std::string_view id, std::stop_token stop = {});

// Opens <program folder>/extension and answers that path as text (bytes that are no text read
// U+FFFD). Creates and checks nothing: a missing folder makes the opener fail.
[[nodiscard]] CommandResult open_extension_folder(const PathResolver& paths, Opener& opener,
                                                  std::stop_token stop = {});

}  // namespace quillo::desktop::commands
