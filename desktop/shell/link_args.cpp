#include "desktop/shell/link_args.h"

#include <system_error>

#include "core/add.h"
#include "desktop/commands/folders.h"
#include "desktop/shell/command_line.h"

namespace quillo::desktop::shell {

void add_links_from_args(core::DownloadManager& manager, const commands::PathResolver& paths,
                         const std::vector<std::string>& args) {
    const auto links = links_in_args(args);
    if (links.empty()) {
        return;
    }
    const auto folder = commands::default_download_dir(manager, paths);
    std::error_code ec;
    if (!folder || !std::filesystem::is_directory(*folder, ec)) {
        return;
    }
    for (const auto& link : links) {
        (void)core::add_download(manager, link, *folder, core::AddOptions{});
    }
}

void handle_link_args(App& app, const std::vector<std::string>& args) {
    auto manager = app.manager();
    auto paths = app.services.paths;
    if (!manager || !paths || !app.shell_tasks || links_in_args(args).empty()) {
        return;
    }
    (void)app.shell_tasks->spawn([manager = std::move(manager), paths = std::move(paths), args] {
        add_links_from_args(*manager, *paths, args);
    });
}

}  // namespace quillo::desktop::shell
