// Handlers of the file commands.

#include "desktop/commands/files.h"
#include "desktop/commands/handlers.h"

namespace quillo::desktop::commands::detail {

namespace {

// One feature name shared by the unavailable answer of all three handlers.
constexpr std::string_view opener_feature = "opening files and folders";

}  // namespace

CommandAnswer open_file(const CommandContext& context, const ArgReader& args) {
    // The manager and the id are taken before the opener is checked, so a missing manager or id is
    // answered ahead of a missing opener.
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(id, args.text("id"));
    if (!context.opener) {
        return unavailable(opener_feature);
    }
    return to_answer(commands::open_file(**manager, *context.opener, *id, args.stop()));
}

CommandAnswer show_in_folder(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(id, args.text("id"));
    if (!context.opener) {
        return unavailable(opener_feature);
    }
    return to_answer(commands::show_in_folder(**manager, *context.opener, *id, args.stop()));
}

CommandAnswer open_extension_folder(const CommandContext& context, const ArgReader& args) {
    // Needs no manager, only the opener and the path resolver, and both are checked before the
    // call.
    if (!context.opener || !context.paths) {
        return unavailable(opener_feature);
    }
    return to_answer(commands::open_extension_folder(*context.paths, *context.opener, args.stop()));
}

}  // namespace quillo::desktop::commands::detail
