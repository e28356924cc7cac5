// Handlers of the video, clipboard, update and time zone commands.

#include "base/time_zone.h"
#include "desktop/commands/handlers.h"
#include "desktop/commands/video.h"
#include "desktop/media/installer.h"
#include "desktop/media/video_probe.h"

namespace quillo::desktop::commands::detail {

namespace {

// Passes the media layer's code and message through unchanged, so the page sees the code that
// layer chose.
CommandError from_media(media::MediaError error) {
    return CommandError{std::move(error.code), std::move(error.message)};
}

}  // namespace

CommandAnswer media_add(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(media, need_media(context));
    QUILLO_COMMAND_TAKE(url, args.text("url"));
    QUILLO_COMMAND_TAKE(format, args.text("format"));
    // The folder lookup is checked only after both services and both arguments have been taken.
    if (!context.paths) {
        return unavailable("the folder lookup");
    }
    return to_answer(commands::media_add(**manager, **media, *context.paths, *url, *format));
}

CommandAnswer media_status(const CommandContext& context, const ArgReader&) {
    QUILLO_COMMAND_TAKE(media, need_media(context));
    return json_text(Json(media::tools_installed(**media)));
}

CommandAnswer clipboard_link(const CommandContext& context, const ArgReader&) {
    if (!context.clipboard) {
        return unavailable("the clipboard link");
    }
    // An empty result answers JSON null.
    auto link = context.clipboard->take_recent_clipboard_link();
    return json_text(link ? Json(std::move(*link)) : Json());
}

CommandAnswer media_probe(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(media, need_media(context));
    QUILLO_COMMAND_TAKE(url, args.text("url"));
    // The ticket lives until this handler returns. The probe therefore runs under a token that is
    // stopped by a newer probe from the same caller or by the command's own stop, and the caller's
    // place is freed when the handler ends.
    const auto ticket = context.probes->begin(std::string(args.caller()), args.stop());
    auto probe = media::media_probe(**media, *url, ticket->token());
    if (!probe) {
        return from_media(std::move(probe.error()));
    }
    return json_text(media::to_json(*probe));
}

CommandAnswer media_install(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(media, need_media(context));
    // The install needs the window events, so without them it answers unavailable before touching
    // the tools.
    if (!context.events) {
        return unavailable("the window events");
    }
    // The install runs under the command's stop token. A failure becomes the media error's code
    // and message, and success answers null.
    auto installed =
        media::media_install(**media, *context.events, context.tool_releases, args.stop());
    if (!installed) {
        return from_media(std::move(installed.error()));
    }
    return null_answer();
}

CommandAnswer check_for_updates(const CommandContext& context, const ArgReader& args) {
    if (!context.check_for_updates) {
        return unavailable("checking for updates");
    }
    // The check runs under the command's stop token, and its error is returned as the command's
    // own error.
    auto checked = context.check_for_updates(args.stop());
    if (!checked) {
        return std::move(checked.error());
    }
    // None: the program is being replaced by the update, and the page with it.
    return json_text(*checked ? Json(std::move(**checked)) : Json());
}

// The page's script engine keeps the zone it read first, so the page shows dates in the zone
// named here (null: in its own).
CommandAnswer time_zone(const CommandContext&, const ArgReader&) {
    // When the system gives no zone name, the answer is null and the page stays in its own zone.
    auto name = base::system_time_zone_name();
    return json_text(name ? Json(std::move(*name)) : Json());
}

}  // namespace quillo::desktop::commands::detail
