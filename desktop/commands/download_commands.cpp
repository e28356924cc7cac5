// Handlers of the download commands: arguments in, the bodies of downloads.h called.

#include "desktop/commands/downloads.h"
#include "desktop/commands/handlers.h"

namespace quillo::desktop::commands::detail {

namespace {

// Shared body of the per-id actions. The manager is checked before the id is read, so with no
// manager the answer is unavailable even when id is missing or of the wrong kind.
CommandAnswer control(const CommandContext& context, const ArgReader& args,
                      ControlAction action) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(id, args.text("id"));
    return to_answer(control_download(**manager, action, *id));
}

}  // namespace

// The app state and its manager may each be empty, and either case gives unavailable; handlers
// dereference the returned pointer twice (**manager) to reach the manager.
std::expected<std::shared_ptr<core::DownloadManager>, CommandError> need_manager(
    const CommandContext& context) {
    if (!context.app || !context.app->manager) {
        return std::unexpected(unavailable("the download manager"));
    }
    return context.app->manager;
}

std::expected<std::shared_ptr<media::Media>, CommandError> need_media(
    const CommandContext& context) {
    if (!context.media) {
        return std::unexpected(unavailable("the video tools"));
    }
    return context.media;
}

CommandAnswer list_downloads(const CommandContext& context, const ArgReader&) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    return to_answer(commands::list_downloads(**manager));
}

CommandAnswer get_details(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(id, args.text("id"));
    return to_answer(commands::get_details(**manager, *id));
}

CommandAnswer add_downloads(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(request, read_add_request(args, "request"));
    // Checked after the request is read, so a malformed request is rejected even when the folder
    // lookup is missing. The CommandError converts directly into the answer variant here, without
    // to_answer.
    if (!context.paths) {
        return unavailable("the folder lookup");
    }
    return to_answer(commands::add_downloads(**manager, *context.paths, *request));
}

CommandAnswer pause_download(const CommandContext& context, const ArgReader& args) {
    return control(context, args, ControlAction::Pause);
}

CommandAnswer resume_download(const CommandContext& context, const ArgReader& args) {
    return control(context, args, ControlAction::Resume);
}

CommandAnswer restart_download(const CommandContext& context, const ArgReader& args) {
    return control(context, args, ControlAction::Restart);
}

CommandAnswer cancel_download(const CommandContext& context, const ArgReader& args) {
    return control(context, args, ControlAction::Cancel);
}

// `ids` (a list) removes many in one go; without it, `id` removes one.
CommandAnswer remove_history(const CommandContext& context, const ArgReader& args) {
    // The ids key decides the form. A missing or null ids falls back to the single-id path, which
    // then requires id. A present list, even an empty one, goes to remove_downloads, and id is not
    // read. Here ids is read before the manager is checked, unlike in the other handlers.
    QUILLO_COMMAND_TAKE(ids, args.optional_text_list("ids"));
    if (!*ids) {
        return control(context, args, ControlAction::Remove);
    }
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    return to_answer(commands::remove_downloads(**manager, **ids));
}

CommandAnswer set_priority(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(id, args.text("id"));
    // Priority is passed on as the page's text, unparsed here.
    QUILLO_COMMAND_TAKE(priority, args.text("priority"));
    return to_answer(commands::set_priority(**manager, *id, *priority));
}

CommandAnswer set_file_limit(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(id, args.text("id"));
    // A missing or null limit is passed on as an empty optional.
    QUILLO_COMMAND_TAKE(limit, args.optional_text("limit"));
    return to_answer(commands::set_file_limit(**manager, *id, *limit));
}

}  // namespace quillo::desktop::commands::detail
