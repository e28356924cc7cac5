/*
 * Turns the links among command-line arguments into downloads in the default folder.
 * add_links_from_args checks that folder once, then adds each link in order, passing the folder's
 * problem, if any, as the failed reason. handle_link_args runs that work on a shell task, then
 * logs and emits the refused links and posts the main window to be shown.
 */
#include "desktop/shell/link_args.h"

#include <ostream>

#include "core/add.h"
#include "desktop/commands/folders.h"
#include "desktop/shell/command_line.h"
#include "desktop/shell/main_window.h"

namespace quillo::desktop::shell {

LinkArgsResult add_links_from_args(core::DownloadManager& manager,
                                   const commands::PathResolver& paths,
                                   const std::vector<std::string>& args) {
    LinkArgsResult result;
    const auto links = links_in_args(args);
    if (links.empty()) {
        return result;
    }
    const auto check = commands::check_default_download_dir(manager, paths);
    core::AddOptions options;
    options.failed_reason = check.problem;
    // Without a usable folder the path stays empty, and the check's problem goes along in
    // options.failed_reason.
    const std::filesystem::path folder = check.folder.value_or(std::filesystem::path{});
    for (const auto& link : links) {
        if (auto added = core::add_download(manager, link, folder, options); !added) {
            result.refused.push_back({link, core::manager_error_text(added.error())});
        } else if (check.problem) {
            result.failed = true;
        }
    }
    return result;
}

void handle_link_args(App& app, const std::vector<std::string>& args) {
    auto manager = app.manager();
    auto paths = app.services.paths;
    // Nothing is spawned without a manager, a path resolver and a task runner, or when no argument
    // is a link; the task finds the links again itself.
    if (!manager || !paths || !app.shell_tasks || links_in_args(args).empty()) {
        return;
    }
    (void)app.shell_tasks->spawn([manager = std::move(manager), paths = std::move(paths), args,
                                  &gui = app.gui, events = app.events, &log = app.log()] {
        const LinkArgsResult result = add_links_from_args(*manager, *paths, args);
        if (!result.refused.empty()) {
            std::string lines;
            Json links = Json::array();
            for (const auto& [link, reason] : result.refused) {
                lines += "cannot add " + link + ": " + reason + "\n";
                links.push_back(link);
            }
            // In one write: other threads of the shell log too.
            log << lines << std::flush;
            // One text for the window: the store refuses every link alike.
            events->emit(event_links_refused, Json{{"links", std::move(links)},
                                                   {"message", result.refused.back().reason}});
        }
        // The window comes forward when a link was refused or added as failed; an add that fully
        // succeeds leaves the window as it was.
        if (result.failed || !result.refused.empty()) {
            post_show_main_window(gui);
        }
    });
}

}  // namespace quillo::desktop::shell
