#pragma once
// Internal to the command layer: one handler per command, grouped by file. A handler takes the
// framework's values first (manager, video tools), then the page's arguments in the command's
// fixed order, and only then runs the body.

#include <expected>
#include <memory>

#include "core/manager.h"
#include "desktop/commands/answer.h"
#include "desktop/commands/arguments.h"
#include "desktop/commands/context.h"

namespace quillo::desktop::commands::detail {

using Handler = CommandAnswer (*)(const CommandContext&, const ArgReader&);

// The registered manager, held for the length of the call.
std::expected<std::shared_ptr<core::DownloadManager>, CommandError> need_manager(
    const CommandContext& context);
std::expected<std::shared_ptr<media::Media>, CommandError> need_media(
    const CommandContext& context);

// Downloads: list, details, add, control, priority and own limit.
CommandAnswer list_downloads(const CommandContext&, const ArgReader&);
CommandAnswer get_details(const CommandContext&, const ArgReader&);
CommandAnswer add_downloads(const CommandContext&, const ArgReader&);
CommandAnswer pause_download(const CommandContext&, const ArgReader&);
CommandAnswer resume_download(const CommandContext&, const ArgReader&);
CommandAnswer restart_download(const CommandContext&, const ArgReader&);
CommandAnswer cancel_download(const CommandContext&, const ArgReader&);
CommandAnswer remove_history(const CommandContext&, const ArgReader&);
CommandAnswer set_priority(const CommandContext&, const ArgReader&);
CommandAnswer set_file_limit(const CommandContext&, const ArgReader&);

// Settings.
CommandAnswer get_settings(const CommandContext&, const ArgReader&);
CommandAnswer set_when_done(const CommandContext&, const ArgReader&);
CommandAnswer set_flag(const CommandContext&, const ArgReader&);
CommandAnswer set_autostart(const CommandContext&, const ArgReader&);
CommandAnswer set_auto_update(const CommandContext&, const ArgReader&);
CommandAnswer set_schedule(const CommandContext&, const ArgReader&);
CommandAnswer set_connections(const CommandContext&, const ArgReader&);
CommandAnswer set_default_dir(const CommandContext&, const ArgReader&);
CommandAnswer set_max_active(const CommandContext&, const ArgReader&);
CommandAnswer set_global_limit(const CommandContext&, const ArgReader&);

// Files.
CommandAnswer open_file(const CommandContext&, const ArgReader&);
CommandAnswer show_in_folder(const CommandContext&, const ArgReader&);
CommandAnswer open_extension_folder(const CommandContext&, const ArgReader&);

// Video tools, clipboard, updates and the time zone.
CommandAnswer media_add(const CommandContext&, const ArgReader&);
CommandAnswer media_status(const CommandContext&, const ArgReader&);
CommandAnswer clipboard_link(const CommandContext&, const ArgReader&);
CommandAnswer media_probe(const CommandContext&, const ArgReader&);
CommandAnswer media_install(const CommandContext&, const ArgReader&);
CommandAnswer check_for_updates(const CommandContext&, const ArgReader&);
CommandAnswer time_zone(const CommandContext&, const ArgReader&);

}  // namespace quillo::desktop::commands::detail

// Ends the handler with the failure of `expr` (a CommandError or a Rejection), else binds its
// value to `name`.
#define QUILLO_COMMAND_TAKE(name, expr)                                         \
    auto name = (expr);                                                         \
    if (!name) {                                                                \
        return ::quillo::desktop::commands::CommandAnswer(std::move(name.error())); \
    }
