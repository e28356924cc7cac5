#pragma once
// Links given on the command line, of this start or of a second start handed over: each one
// becomes a download in the default folder, queued with normal priority and nothing else set.
// The file name is left to the download itself and no per-type subfolder is chosen.
//
// No link is dropped without a word. When the default folder cannot be used, each link is
// still added, as a failed download whose reason names the folder and the system's text: the
// list keeps it (also across a restart, and for a window whose page has not loaded yet), and
// Resume starts it once the folder is there. A link the manager refuses (the store cannot
// write) is offered again in the window's Add dialog with the manager's text, and logged.
// Either way the main window is shown.

#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/app.h"

namespace quillo::desktop::shell {

// The page event that offers refused links: {"links": [text...], "message": text}.
inline constexpr std::string_view event_links_refused = "links_refused";

// What became of the links of one command line.
struct LinkArgsResult {
    // Some link was added as a failed download: the default folder cannot be used.
    bool failed = false;
    struct Refused {
        std::string link;
        std::string reason;  // the manager's text
    };
    // The links the manager refused, in their order.
    std::vector<Refused> refused;
};

// Copies the arguments and adds their links on a task of the shell, returning at once; what
// the user must see is then shown in the window. Main thread.
void handle_link_args(App& app, const std::vector<std::string>& args);

// Adds the links among the arguments (command_line.h) in their order; a link the manager
// refuses is skipped and the next one is still added. Blocks; any thread.
LinkArgsResult add_links_from_args(core::DownloadManager& manager,
                                   const commands::PathResolver& paths,
                                   const std::vector<std::string>& args);

}  // namespace quillo::desktop::shell
