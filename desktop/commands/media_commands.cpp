// Handlers of the video, clipboard and update commands. Their arguments are read as the page
// sends them; the bodies are not part of the program yet, so each answers "unavailable".

#include "desktop/commands/handlers.h"

namespace quillo::desktop::commands::detail {

namespace {

constexpr std::string_view video_feature = "video downloads";

}  // namespace

CommandAnswer media_add(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(media, need_media(context));
    QUILLO_COMMAND_TAKE(url, args.text("url"));
    QUILLO_COMMAND_TAKE(format, args.text("format"));
    return unavailable(video_feature);
}

CommandAnswer media_status(const CommandContext& context, const ArgReader&) {
    QUILLO_COMMAND_TAKE(media, need_media(context));
    return unavailable(video_feature);
}

CommandAnswer clipboard_link(const CommandContext&, const ArgReader&) {
    return unavailable("the clipboard link");
}

CommandAnswer media_probe(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(media, need_media(context));
    QUILLO_COMMAND_TAKE(url, args.text("url"));
    return unavailable(video_feature);
}

CommandAnswer media_install(const CommandContext& context, const ArgReader&) {
    QUILLO_COMMAND_TAKE(media, need_media(context));
    return unavailable("installing the video tools");
}

CommandAnswer check_for_updates(const CommandContext& context, const ArgReader&) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    return unavailable("checking for updates");
}

}  // namespace quillo::desktop::commands::detail
