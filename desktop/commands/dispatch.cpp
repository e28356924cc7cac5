#include "desktop/commands/dispatch.h"

#include <array>
#include <exception>
#include <utility>

#include "desktop/commands/handlers.h"

namespace quillo::desktop::commands {

namespace {

enum class Lane {
    Short,
    Long,
    // Long, and a few at a time: the page may send any number, each waiting on the desktop.
    Opener,
    // Long, and a call while one runs takes that one's answer (joined_calls.h).
    Joined,
};

constexpr runtime::LongLane::Group opener_group{"opener", 4};

struct Command {
    std::string_view name;
    detail::Handler handler;
    Lane lane = Lane::Short;
};

// Long: the probe runs a tool for up to 90 s, an installation downloads for minutes, an update
// check waits for the feed and then for the downloads; opening a file or a folder waits for the
// desktop's programs (a file manager's answer takes up to 10 s). A second installation while
// one runs would fetch both tools again for nothing, so it joins the running one.
constexpr std::array<Command, 30> command_table = {{
    {"list_downloads", detail::list_downloads},
    {"get_details", detail::get_details},
    {"add_downloads", detail::add_downloads},
    {"pause_download", detail::pause_download},
    {"resume_download", detail::resume_download},
    {"restart_download", detail::restart_download},
    {"cancel_download", detail::cancel_download},
    {"remove_history", detail::remove_history},
    {"set_priority", detail::set_priority},
    {"set_file_limit", detail::set_file_limit},
    {"get_settings", detail::get_settings},
    {"set_when_done", detail::set_when_done},
    {"set_flag", detail::set_flag},
    {"set_autostart", detail::set_autostart},
    {"set_auto_update", detail::set_auto_update},
    {"set_schedule", detail::set_schedule},
    {"set_connections", detail::set_connections},
    {"set_default_dir", detail::set_default_dir},
    {"set_max_active", detail::set_max_active},
    {"set_global_limit", detail::set_global_limit},
    {"open_file", detail::open_file, Lane::Opener},
    {"show_in_folder", detail::show_in_folder, Lane::Opener},
    {"open_extension_folder", detail::open_extension_folder, Lane::Opener},
    {"media_add", detail::media_add},
    {"media_status", detail::media_status},
    {"clipboard_link", detail::clipboard_link},
    {"media_probe", detail::media_probe, Lane::Long},
    {"media_install", detail::media_install, Lane::Joined},
    {"check_for_updates", detail::check_for_updates, Lane::Long},
    {"time_zone", detail::time_zone},
}};

constexpr std::array<std::string_view, 30> names = [] {
    std::array<std::string_view, 30> out{};
    for (std::size_t i = 0; i < command_table.size(); ++i) {
        out[i] = command_table[i].name;
    }
    return out;
}();

constexpr std::size_t shortest_name = 8;
constexpr std::size_t longest_name = 21;

const Command* find_command(std::string_view name) {
    if (name.size() < shortest_name || name.size() > longest_name) {
        return nullptr;
    }
    for (const Command& command : command_table) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

// Holds the call's reply until it is given; a call dropped unanswered (its queued task
// destroyed by a pool that shuts down) is answered on the way out, so the page never waits
// for ever.
class ReplyOnce {
  public:
    ReplyOnce(std::string name, CommandReply reply)
        : name_(std::move(name)), reply_(std::move(reply)) {}
    ReplyOnce(ReplyOnce&& other) noexcept
        : name_(std::move(other.name_)), reply_(std::exchange(other.reply_, nullptr)) {}
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;
    ReplyOnce& operator=(ReplyOnce&&) = delete;
    ~ReplyOnce() {
        if (reply_) {
            give(Rejection{"command " + name_ + " was canceled"});
        }
    }

    void give(CommandAnswer answer) {
        if (CommandReply reply = std::exchange(reply_, nullptr)) {
            try {
                reply(std::move(answer));
            } catch (...) {
                // The reply is the caller's; what it throws has nowhere to go.
            }
        }
    }

  private:
    std::string name_;
    CommandReply reply_;
};

// The running call of a joined command: those that joined it get its answer, or "was
// canceled" when it is dropped unrun.
class JoinedRun {
  public:
    JoinedRun(JoinedCalls* calls, std::string_view name) : calls_(calls), name_(name) {}
    JoinedRun(JoinedRun&& other) noexcept
        : calls_(std::exchange(other.calls_, nullptr)), name_(other.name_) {}
    JoinedRun(const JoinedRun&) = delete;
    JoinedRun& operator=(const JoinedRun&) = delete;
    JoinedRun& operator=(JoinedRun&&) = delete;
    ~JoinedRun() { finish(Rejection{"command " + std::string(name_) + " was canceled"}); }

    void finish(const CommandAnswer& answer) {
        if (JoinedCalls* calls = std::exchange(calls_, nullptr)) {
            calls->finish(name_, answer);
        }
    }

  private:
    JoinedCalls* calls_;
    std::string_view name_;
};

CommandAnswer run_command(const CommandContext& context, const Command& command, const Json& args,
                          const std::string& caller, std::stop_token stop) {
    try {
        return command.handler(context, ArgReader(command.name, args, caller, std::move(stop)));
    } catch (const std::exception& e) {
        return Rejection{"command " + std::string(command.name) + " failed: " + e.what()};
    } catch (...) {
        return Rejection{"command " + std::string(command.name) + " failed"};
    }
}

}  // namespace

bool dispatch_invoke(std::shared_ptr<const CommandContext> context, CommandCall call) {
    const Command* command = find_command(call.name);
    if (command == nullptr) {
        ReplyOnce(call.name, std::move(call.reply)).give(unknown_command(call.name));
        return false;
    }
    ReplyOnce reply(std::string(command->name), std::move(call.reply));
    if (context == nullptr || context->pool == nullptr || context->long_lane == nullptr) {
        reply.give(unavailable("the command runner"));
        return true;
    }
    if (command->lane != Lane::Short) {
        JoinedCalls* joined = command->lane == Lane::Joined ? context->joined.get() : nullptr;
        JoinedCalls::Waiter answer_caller =
            [reply = std::move(reply)](const CommandAnswer& answer) mutable { reply.give(answer); };
        if (joined != nullptr && joined->join(command->name, answer_caller)) {
            return true;
        }
        runtime::LongLane& lane = *context->long_lane;
        auto job = [context = std::move(context), command, args = std::move(call.args),
                    caller = std::move(call.caller), answer_caller = std::move(answer_caller),
                    run = JoinedRun(joined, command->name)](std::stop_token stop) mutable {
            const CommandAnswer answer =
                run_command(*context, *command, args, caller, std::move(stop));
            run.finish(answer);
            answer_caller(answer);
        };
        // Refused once the lane is stopped: the dropped reply answers "was canceled".
        if (command->lane == Lane::Opener) {
            (void)lane.spawn(opener_group, std::move(job));
        } else {
            (void)lane.spawn(std::move(job));
        }
        return true;
    }
    runtime::ThreadPool& pool = *context->pool;
    (void)pool.spawn([context = std::move(context), command, args = std::move(call.args),
                      reply = std::move(reply)]() mutable {
        reply.give(run_command(*context, *command, args, {}, {}));
    });
    return true;
}

std::span<const std::string_view> command_names() {
    return names;
}

}  // namespace quillo::desktop::commands
