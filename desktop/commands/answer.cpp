/*
 * Turns a command's JSON into compact text, with invalid UTF-8 replaced rather than thrown on, and
 * a command's result into an answer.
 */
#include "desktop/commands/answer.h"

namespace quillo::desktop::commands {

JsonText json_text(const Json& value) {
    return JsonText{value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

CommandAnswer to_answer(CommandResult result) {
    if (result) {
        return CommandAnswer(std::move(*result));
    }
    return CommandAnswer(std::move(result.error()));
}

}  // namespace quillo::desktop::commands
