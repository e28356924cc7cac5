// Handlers of the settings commands.

#include <iostream>

#include "desktop/commands/handlers.h"
#include "desktop/commands/records.h"
#include "desktop/commands/settings.h"

namespace quillo::desktop::commands::detail {

CommandAnswer get_settings(const CommandContext& context, const ArgReader&) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    if (!context.paths) {
        return unavailable("the folder lookup");
    }
    return to_answer(commands::get_settings(**manager, *context.paths));
}

CommandAnswer set_when_done(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(action, args.text("action"));
    return to_answer(commands::set_when_done(**manager, *action));
}

CommandAnswer set_flag(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(key, args.text("key"));
    QUILLO_COMMAND_TAKE(enabled, args.flag("enabled"));
    return to_answer(commands::set_flag(**manager, *key, *enabled));
}

CommandAnswer set_autostart(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(enabled, args.flag("enabled"));
    if (!context.autostart) {
        return unavailable("start at login");
    }
    return to_answer(commands::set_autostart(**manager, *context.autostart, *enabled, std::cerr));
}

CommandAnswer set_auto_update(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(enabled, args.flag("enabled"));
    return to_answer(commands::set_auto_update(**manager, *enabled));
}

CommandAnswer set_schedule(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(schedule, read_schedule(args, "schedule"));
    return to_answer(commands::set_schedule(**manager, *schedule));
}

CommandAnswer set_connections(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(count, args.whole_number("count"));
    QUILLO_COMMAND_TAKE(adaptive, args.flag("adaptive"));
    return to_answer(commands::set_connections(**manager, *count, *adaptive));
}

CommandAnswer set_default_dir(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(dir, args.text("dir"));
    return to_answer(commands::set_default_dir(**manager, *dir));
}

CommandAnswer set_max_active(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(count, args.whole_number("count"));
    return to_answer(commands::set_max_active(**manager, *count));
}

CommandAnswer set_global_limit(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(limit, args.optional_text("limit"));
    return to_answer(commands::set_global_limit(**manager, *limit));
}

}  // namespace quillo::desktop::commands::detail
