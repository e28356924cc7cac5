#pragma once
// The page's one door to the native side: a command call is a name and one JSON object of
// named arguments, answered once with a JSON result, a CommandError, or a plain rejection text
// of the framework (unknown name, missing key, wrong type).
//
// THREADS. dispatch_invoke only matches the name and hands the call on: a short command to the
// context's pool, a long one (it waits on the network, a child process or another program) to
// a thread of its own on the long lane, the calls of the desktop's opener a few at a time
// there, and a video tools' installation that comes while one runs to that one, whose answer it
// shares. The arguments are read and the command runs there, never on the calling thread, so a
// slow command never holds up the window, and never holds up the short commands either. Calls run
// side by side and their replies come in the order they finish. The reply is called exactly once,
// from whichever thread ends the call (the caller's own for an unknown name); a call that the pool
// drops before it runs, or that the stopped long lane refuses, is answered with the rejection
// "command <name> was canceled".

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop/app/json.h"
#include "desktop/commands/answer.h"
#include "desktop/commands/context.h"

namespace quillo::desktop::commands {

using CommandReply = std::move_only_function<void(CommandAnswer)>;

struct CommandCall {
    std::string name;
    // The argument object; absent members and null members are told apart.
    Json args = Json::object();
    CommandReply reply;
    // The window that made the call: a newer probe of the same caller ends its older one.
    std::string caller = {};
};

// True when the name is one of the commands (compared byte for byte) and the call was queued;
// false when it is unknown, in which case the reply has already been called with
// "Command <name> not found".
bool dispatch_invoke(std::shared_ptr<const CommandContext> context, CommandCall call);

// The 30 command names, in the order of their groups.
[[nodiscard]] std::span<const std::string_view> command_names();

}  // namespace quillo::desktop::commands
