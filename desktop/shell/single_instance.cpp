/*
 * Keeps one copy per user through a local socket. A start either listens exclusively on the
 * per-user path and becomes the InstanceGuard, or connects to the holder and sends its arguments
 * as one JSON frame. hold_or_hand_over loops between these two, pausing retry_pause between
 * attempts while the holder is not yet listening or is being replaced; reach_holder sorts each
 * attempt into an outcome. On the holding side, the guard's thread accepts connections, checks the
 * peer, decodes the frame, and then either passes it to the serve() callback or answers queued and
 * keeps it in held_.
 */
#include "desktop/shell/single_instance.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bridge/frame.h"
#include "bridge/pipe_name.h"
#include "bridge/socket_stream.h"
#include "desktop/app/json.h"
#include "platform/peer_check.h"
#include "platform/process.h"
#include "runtime/timed_wait.h"

namespace quillo::desktop::shell {

namespace fs = std::filesystem;

namespace {

constexpr auto answer_budget = std::chrono::seconds(5);
constexpr auto retry_pause = std::chrono::milliseconds(50);
constexpr std::string_view queued_answer = R"({"queued":true})";
constexpr std::string_view taken_answer = R"({"ok":true})";

// An explicit socket_path wins; otherwise the name joins the prefix and the sanitized user name,
// using an empty name when the user lookup fails.
std::expected<fs::path, std::string> socket_path_of(const InstanceOptions& options) {
    if (options.socket_path) {
        return *options.socket_path;
    }
    auto user = platform::current_user_name();
    auto path = platform::user_socket_path(std::string(instance_socket_prefix) +
                                           ::quillo::bridge::sanitize_pipe_user(user ? *user : ""));
    if (!path) {
        return std::unexpected(platform::to_string(path.error()));
    }
    return *path;
}

platform::IoWait wait_until(std::chrono::steady_clock::time_point deadline,
                            std::stop_token stop = {}) {
    return platform::IoWait{
        .stop = std::move(stop), .clock = &base::system_clock(), .deadline = deadline};
}

// Peers without readable credentials fail; otherwise is_trusted_peer is asked about the single
// allowed program.
bool trusted(const platform::LocalStream& stream, const fs::path& program) {
    const auto peer = stream.peer_credentials();
    const fs::path allowed[] = {program};
    return peer && platform::is_trusted_peer(*peer, allowed);
}

// Our own program while an update of it hands over: its file reads as lying in the update's
// staging folder until it steps aside. Never trusted; only waited for.
bool being_replaced(const platform::LocalStream& stream, const fs::path& program) {
    // The same uid as this process is required before the peer's pid is checked against the
    // program under replacement.
    const auto peer = stream.peer_credentials();
    return peer && peer->uid == ::getuid() &&
           platform::runs_program_being_replaced(peer->pid, program);
}

// Each answer gets its own budget counted from now; the result only decides, in take(), whether a
// start is held.
bool answer(platform::LocalStream& stream, std::string_view text, std::stop_token stop = {}) {
    ::quillo::bridge::SocketStream channel(
        stream, wait_until(std::chrono::steady_clock::now() + answer_budget, std::move(stop)));
    return ::quillo::bridge::write_frame(channel, text).has_value();
}

// One later start to the first copy: its arguments out, the first copy's answer back.
std::expected<void, std::string> hand_over(platform::LocalStream& stream, const SecondStart& start,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::stop_token stop) {
    const std::string no_answer = "the running copy did not answer: ";
    ::quillo::bridge::SocketStream channel(stream, wait_until(deadline, stop));
    if (auto sent = ::quillo::bridge::write_frame(channel, encode_second_start(start)); !sent) {
        return std::unexpected(no_answer + sent.error().text());
    }
    auto answer = ::quillo::bridge::read_frame(channel);
    if (!answer) {
        return std::unexpected(no_answer + answer.error().text());
    }
    if (!*answer) {
        // What a copy that does not trust us does.
        return std::unexpected(no_answer + "it closed the connection");
    }
    if (**answer == queued_answer) {
        // It holds the arguments until its set-up is done, which takes what it takes: only
        // its end ends the wait.
        ::quillo::bridge::SocketStream patient(
            stream, wait_until(std::chrono::steady_clock::time_point::max(), std::move(stop)));
        // After queued, only ok is accepted; an error or a clean close here is reported as the
        // holder ending.
        answer = ::quillo::bridge::read_frame(patient);
        if (!answer || !*answer) {
            return std::unexpected(
                std::string("the running copy ended before it took the arguments"));
        }
    }
    // Reached with either the first answer (when it was not queued) or the second; any other text,
    // including a second queued, fails.
    if (!*answer || **answer != taken_answer) {
        return std::unexpected(std::string("the running copy did not take the arguments"));
    }
    return {};
}

// Where one attempt to reach the copy that holds the socket ended.
enum class Reached { HandedOver, Nobody, BeingReplaced };

std::expected<Reached, std::string> reach_holder(const fs::path& path, const fs::path& program,
                                                 const SecondStart& start,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::stop_token stop) {
    // Any failed connect counts as nobody listening, so the caller retries until its deadline.
    auto stream = platform::connect_local(path);
    if (!stream) {
        return Reached::Nobody;
    }
    // An unmatched peer is either this program mid-update, which is retried, or any other holder,
    // which ends the claim at once.
    if (!trusted(*stream, program)) {
        if (being_replaced(*stream, program)) {
            return Reached::BeingReplaced;
        }
        return std::unexpected("another program holds the instance socket " + path.string());
    }
    if (auto done = hand_over(*stream, start, deadline, std::move(stop)); !done) {
        return std::unexpected(done.error());
    }
    return Reached::HandedOver;
}

// Holds the socket when `may_hold` and nobody else does, or hands `start` over to the copy that
// holds it, trying again while that copy is between taking the lock and listening, or is
// stepping aside for an update.
std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, std::string>
hold_or_hand_over(const SecondStart& start, const InstanceOptions& options, bool may_hold,
                  std::stop_token stop) {
    auto path = socket_path_of(options);
    if (!path) {
        return std::unexpected("no folder for the instance socket: " + path.error());
    }
    fs::path program;
    if (options.program) {
        program = *options.program;
    } else {
        auto own = platform::current_program_path();
        if (!own) {
            return std::unexpected("the program's own file is unknown: " +
                                   platform::to_string(own.error()));
        }
        program = *own;
    }
    const auto began = std::chrono::steady_clock::now();
    // Both deadlines count from the same moment: with the defaults, 10 s to reach a listening
    // holder and 30 s to wait out an update.
    auto deadline = began + options.hand_over_budget;
    const auto replaced_deadline = began + options.update_budget;
    for (;;) {
        if (may_hold) {
            // The exclusive listen is the claim itself; EADDRINUSE means another copy holds the
            // path, and any other error ends the claim.
            auto listener = platform::LocalListener::listen_exclusive(*path);
            if (listener) {
                return std::make_unique<InstanceGuard>(std::move(*listener), std::move(program));
            }
            if (listener.error().code != EADDRINUSE) {
                return std::unexpected("cannot hold the instance socket " + path->string() + ": " +
                                       platform::to_string(listener.error()));
            }
        }
        // Another copy holds the lock; once it listens, it takes our arguments.
        auto reached = reach_holder(*path, program, start, deadline, stop);
        if (!reached) {
            return std::unexpected(reached.error());
        }
        if (*reached == Reached::HandedOver) {
            return HandedOver{};
        }
        const auto now = std::chrono::steady_clock::now();
        if (*reached == Reached::BeingReplaced) {
            // Example with the defaults: a replacement seen at 25 s moves deadline to 35 s, but
            // the loop still fails once 30 s is about to pass while the replacement goes on.
            if (now + retry_pause >= replaced_deadline) {
                return std::unexpected("another program holds the instance socket " +
                                       path->string());
            }
            // The hand-over to whoever holds the socket next gets its whole budget.
            deadline = std::max(deadline, now + options.hand_over_budget);
        } else if (now + retry_pause >= deadline) {
            return std::unexpected(std::string("the running copy did not answer in time"));
        }
        // The running copy is between taking the lock and listening, or stepping aside.
        if (runtime::sleep_until(base::system_clock(), stop, now + retry_pause)) {
            return std::unexpected(std::string("the hand-over was stopped"));
        }
    }
}

}  // namespace

void HandOverReceipt::confirm() {
    // The stream is reset after one attempt, whether or not the write worked, so a second confirm
    // does nothing.
    if (stream_) {
        (void)answer(*stream_, taken_answer);
        stream_.reset();
    }
}

std::string encode_second_start(const SecondStart& start) {
    Json body = Json::object();
    body["args"] = start.args;
    body["cwd"] = start.working_folder;
    // The replace handler substitutes invalid UTF-8 in an argument or folder instead of throwing.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<SecondStart> decode_second_start(std::string_view body) {
    // Parsing without exceptions makes a malformed body a discarded value, which fails is_object;
    // a single non-string argument rejects the whole body.
    const Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("args") || !parsed["args"].is_array() ||
        !parsed.contains("cwd") || !parsed["cwd"].is_string()) {
        return std::nullopt;
    }
    SecondStart start;
    for (const auto& arg : parsed["args"]) {
        if (!arg.is_string()) {
            return std::nullopt;
        }
        start.args.push_back(arg.get<std::string>());
    }
    start.working_folder = parsed["cwd"].get<std::string>();
    return start;
}

InstanceGuard::InstanceGuard(platform::LocalListener listener, fs::path program)
    : path_(listener.path()), program_(std::move(program)) {
    listener_.emplace(std::move(listener));
    start_taking();
}

InstanceGuard::~InstanceGuard() {
    stop();
}

void InstanceGuard::stop() {
    // Only the thread ends here; listener_ and held_ stay, so take_back can restart on the same
    // socket.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void InstanceGuard::start_taking() {
    // This thread alone uses listener_ while it runs, so it must be joined before listener_ is
    // reset.
    thread_ = std::jthread([this](std::stop_token stop) {
        try {
            while (!stop.stop_requested()) {
                auto client = listener_->accept(
                    wait_until(std::chrono::steady_clock::time_point::max(), stop));
                if (!client) {
                    // Stopped, or the socket failed: later starts then find nobody and say so.
                    return;
                }
                // Connections are taken one at a time here, so a slow sender can hold up the next
                // one for up to answer_budget.
                take(std::move(*client), stop);
            }
        } catch (...) {
            // A later start then finds nobody answering and says so; this copy runs on.
        }
    });
}

void InstanceGuard::take(platform::LocalStream client, std::stop_token stop) {
    // Checked while the sender waits, so that its process can still be looked at.
    if (!trusted(client, program_)) {
        // The connection is dropped unanswered and closes when client goes out of scope.
        return;
    }
    ::quillo::bridge::SocketStream channel(
        client, wait_until(std::chrono::steady_clock::now() + answer_budget, stop));
    auto body = ::quillo::bridge::read_frame(channel);
    if (!body || !*body) {
        return;
    }
    auto start = decode_second_start(**body);
    if (!start) {
        return;
    }
    // The lock orders this against serve(): a start either lands in held_ before serve() drains
    // it, or goes straight to the callback afterwards.
    std::lock_guard lock(mutex_);
    if (on_second_start_) {
        on_second_start_(std::move(*start), HandOverReceipt(std::move(client)));
    } else if (answer(client, queued_answer, stop)) {
        held_.push_back({std::move(*start), std::move(client)});
    }
}

void InstanceGuard::serve(std::function<void(SecondStart, HandOverReceipt)> on_second_start) {
    // Because this runs under mutex_, a start arriving meanwhile waits in take() and reaches the
    // callback after the held ones.
    std::lock_guard lock(mutex_);
    on_second_start_ = std::move(on_second_start);
    for (Held& held : held_) {
        on_second_start_(std::move(held.start), HandOverReceipt(std::move(held.stream)));
    }
    held_.clear();
}

void InstanceGuard::step_aside() {
    stop();
    std::lock_guard lock(mutex_);
    // Their senders learn that nothing took their arguments.
    held_.clear();
    listener_.reset();
}

std::expected<void, std::string> InstanceGuard::take_back() {
    // A running thread means the socket is still held. After stop() alone only the thread
    // restarts; after step_aside the path is listened on anew, which fails if another copy got it.
    if (thread_.joinable()) {
        return {};
    }
    if (!listener_) {
        auto listener = platform::LocalListener::listen_exclusive(path_);
        if (!listener) {
            return std::unexpected("cannot hold the instance socket " + path_.string() +
                                   " again: " + platform::to_string(listener.error()));
        }
        listener_.emplace(std::move(*listener));
    }
    start_taking();
    return {};
}

std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, std::string> claim_instance(
    const SecondStart& this_start, const InstanceOptions& options) {
    return hold_or_hand_over(this_start, options, true, {});
}

std::expected<void, std::string> hand_over_to_running_copy(const SecondStart& start,
                                                           const InstanceOptions& options,
                                                           std::stop_token stop) {
    // With may_hold false the loop never listens, so a missing holder only leads to retries until
    // the deadline.
    auto handed = hold_or_hand_over(start, options, false, std::move(stop));
    if (!handed) {
        return std::unexpected(handed.error());
    }
    return {};
}

}  // namespace quillo::desktop::shell
