#pragma once
// Links given on the command line, of this start or of a second start handed over: each one
// becomes a download in the default folder, queued with normal priority and nothing else set.
// The file name is left to the download itself and no per-type subfolder is chosen.

#include <string>
#include <vector>

#include "desktop/shell/app.h"

namespace quillo::desktop::shell {

// Copies the arguments and adds their links on a task of the shell, returning at once. Main
// thread.
void handle_link_args(App& app, const std::vector<std::string>& args);

// Adds the links among the arguments (command_line.h) in their order. Without a default folder,
// or when it is not an existing folder, the links are dropped without a word; a link the
// manager refuses is skipped and the next one is still added. Blocks; any thread.
void add_links_from_args(core::DownloadManager& manager, const commands::PathResolver& paths,
                         const std::vector<std::string>& args);

}  // namespace quillo::desktop::shell
