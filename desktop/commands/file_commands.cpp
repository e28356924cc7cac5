// Handlers of the file commands. Their arguments are read as the page sends them; the bodies
// are not part of the program yet, so each answers "unavailable".

#include "desktop/commands/handlers.h"

namespace quillo::desktop::commands::detail {

CommandAnswer open_file(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(id, args.text("id"));
    return unavailable("opening files");
}

CommandAnswer show_in_folder(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(id, args.text("id"));
    return unavailable("showing files in their folder");
}

CommandAnswer open_extension_folder(const CommandContext&, const ArgReader&) {
    return unavailable("opening the extension folder");
}

}  // namespace quillo::desktop::commands::detail
