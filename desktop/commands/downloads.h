#pragma once
// The commands that read, add and steer downloads, as plain functions of the manager and the
// already-read arguments; the dispatch (dispatch.h) reads the arguments and calls them.
//
// Each checks its whole request before it changes anything (add_downloads is the one that can
// fail after adding some of its links), calls the manager and answers its result as JSON (null
// for the commands that return nothing) or a CommandError. None of them emits an event itself:
// state changes reach the page through the manager's broadcast.
//
// Blocking calls; the dispatch runs them on the command pool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manager.h"
#include "desktop/commands/answer.h"
#include "desktop/commands/records.h"
#include "desktop/commands/services.h"

namespace quillo::desktop::commands {

// Most links one add_downloads takes, and the longest link in bytes.
inline constexpr std::size_t max_links_per_add = 1000;
inline constexpr std::size_t max_link_bytes = 8192;

// Every download's view, newest first; one row that cannot be read fails the whole list.
[[nodiscard]] CommandResult list_downloads(core::DownloadManager& manager);

// One download's details (view, whether it can continue, saved segments).
[[nodiscard]] CommandResult get_details(core::DownloadManager& manager, std::string_view id);

// Checks the links, the folder, the digest, the priority and the limit, then adds the links
// one by one in their order and answers their ids. Links go into per-type subfolders only when
// the chosen folder is the default download folder. A manager failure stops at that link:
// the links before it stay added.
[[nodiscard]] CommandResult add_downloads(core::DownloadManager& manager,
                                          const PathResolver& paths, const AddRequest& request);

enum class ControlAction { Pause, Resume, Restart, Cancel, Remove };

// One control operation of the manager on the download; answers null.
[[nodiscard]] CommandResult control_download(core::DownloadManager& manager,
                                             ControlAction action, std::string_view id);

// The list's Delete of many downloads: each id read as control_download reads it, then the
// manager removes them all at once (core::remove_jobs: one store transaction). Answers the
// downloads that were kept, in the order sent, each {"id" (as sent), "code", "message"} with
// the CommandError that removing it alone would have answered; an empty list when all went.
// A failed transaction is the CommandError of the whole call.
[[nodiscard]] CommandResult remove_downloads(core::DownloadManager& manager,
                                             const std::vector<std::string>& ids);

// The download's priority or own limit, reaching its transfer at once when it runs; answers
// null. The id is checked before the value.
[[nodiscard]] CommandResult set_priority(core::DownloadManager& manager, std::string_view id,
                                         std::string_view priority);
[[nodiscard]] CommandResult set_file_limit(core::DownloadManager& manager, std::string_view id,
                                           const std::optional<std::string>& limit);

}  // namespace quillo::desktop::commands
