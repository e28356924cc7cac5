#pragma once
// The one failure record of every page command, and how the manager's errors become it.
//
// The code is a short snake_case word the page may act on ("not_resumable", "tools_missing");
// the message is a sentence the page shows as it comes.

#include <string>
#include <string_view>

#include "core/manager_error.h"
#include "desktop/app/json.h"

namespace quillo::desktop::commands {

struct CommandError {
    std::string code;
    std::string message;

    friend bool operator==(const CommandError&, const CommandError&) = default;
};

// {"code": ..., "message": ...}, in that order; a message that is not valid UTF-8 has U+FFFD
// in place of its bad bytes, so the record can always be written.
[[nodiscard]] Json to_json(const CommandError& error);

// The code of the manager error's kind, with the manager's own text as the message.
[[nodiscard]] CommandError to_command_error(core::ManagerError error);

// Code "invalid" with the message.
[[nodiscard]] CommandError invalid(std::string message);

// Code "unavailable": the feature, or a service it needs, is not part of this program (yet).
// `what` names it, e.g. "the video tools".
[[nodiscard]] CommandError unavailable(std::string_view what);

}  // namespace quillo::desktop::commands
