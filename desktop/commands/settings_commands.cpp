// Handlers of the settings commands. Their arguments are read as the page sends them; the
// bodies are not part of the program yet, so each answers "unavailable".

#include "desktop/commands/handlers.h"
#include "desktop/commands/records.h"

namespace quillo::desktop::commands::detail {

namespace {

// Named by the unavailable answer of every setter below; get_settings names "reading settings"
// instead.
constexpr std::string_view settings_feature = "changing settings";

}  // namespace

// Reads no argument, so only a missing manager makes its answer differ from unavailable.
CommandAnswer get_settings(const CommandContext& context, const ArgReader&) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    return unavailable("reading settings");
}

// Each handler takes the manager before any argument, and its arguments in the order written, so
// the first failing take is the answer: a context without a manager answers unavailable even when
// keys are missing, and a missing key is rejected before the unavailable answer.
CommandAnswer set_when_done(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(action, args.text("action"));
    return unavailable(settings_feature);
}

// key is taken before enabled, so a call lacking both is rejected naming key.
CommandAnswer set_flag(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(key, args.text("key"));
    QUILLO_COMMAND_TAKE(enabled, args.flag("enabled"));
    return unavailable(settings_feature);
}

CommandAnswer set_autostart(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(enabled, args.flag("enabled"));
    return unavailable(settings_feature);
}

CommandAnswer set_auto_update(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(enabled, args.flag("enabled"));
    return unavailable(settings_feature);
}

CommandAnswer set_schedule(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(schedule, read_schedule(args, "schedule"));
    return unavailable(settings_feature);
}

// count comes before adaptive: a call with only adaptive names count, and one with only count
// names adaptive.
CommandAnswer set_connections(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(count, args.whole_number("count"));
    QUILLO_COMMAND_TAKE(adaptive, args.flag("adaptive"));
    return unavailable(settings_feature);
}

CommandAnswer set_default_dir(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(dir, args.text("dir"));
    return unavailable(settings_feature);
}

CommandAnswer set_max_active(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(count, args.whole_number("count"));
    return unavailable(settings_feature);
}

// The limit is read with optional_text rather than text, matching the optional string the settings
// setter takes.
CommandAnswer set_global_limit(const CommandContext& context, const ArgReader& args) {
    QUILLO_COMMAND_TAKE(manager, need_manager(context));
    QUILLO_COMMAND_TAKE(limit, args.optional_text("limit"));
    return unavailable(settings_feature);
}

}  // namespace quillo::desktop::commands::detail
