#pragma once
// One running copy per user. The first start holds an exclusive local socket in the user's
// private socket folder, beside the browser bridge's; a later start connects to it, hands over
// its argument list and working folder, waits for the first copy to take them, and ends.
// Both ends check the other before a byte goes across: the same user, running the same
// program file as itself.
//
// The first copy takes hand-overs from the moment it holds the socket, long before its set-up
// is done: each one is held, and its sender told so at once ("queued"), until serve() hands
// them on in their order. The sender hears that they were taken ("ok") only once they have been
// carried out (HandOverReceipt); a hand-over that the first copy drops, because it is ending,
// closes the connection unanswered. A sender that was told "queued" waits as long as the first
// copy lives, so its links reach the first copy, or the first copy ended before it took them
// and the sender says so.
//
// After an update the running copy steps aside before it starts the new program, which then
// holds the socket as the first copy; when the new program did not start, the running copy
// takes the socket back. Between the update's folder exchange and the moment it steps aside,
// the running copy's program file reads as lying in the update's staging folder: a later start
// does not trust it then, but waits for it to step aside and tries again.
//
// THREADS. claim_instance runs on the main thread before anything else of the program. A held
// guard takes the later starts on a thread of its own; the callback runs there or in serve(),
// always under the guard's lock, so it must not block. The other members are called on one
// thread (the main thread). The destructor stops the guard's thread and joins it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/local_socket.h"

namespace quillo::desktop::shell {

inline constexpr std::string_view instance_socket_prefix = "quillo-desktop-";

struct SecondStart {
    std::vector<std::string> args;
    std::string working_folder;
    friend bool operator==(const SecondStart&, const SecondStart&) = default;
};

struct InstanceOptions {
    // Empty: instance_socket_prefix and the user's name in the user's socket folder.
    std::optional<std::filesystem::path> socket_path;
    // The one program trusted at the other end. Empty: the running program's own file.
    std::optional<std::filesystem::path> program;
    // How long a later start may take to reach the first copy and hear that it holds the
    // arguments.
    std::chrono::milliseconds hand_over_budget{10'000};
    // How long a later start waits, besides, for a first copy that an update of its own is
    // replacing to step aside (it ends its long commands and its bridge first, within seconds).
    std::chrono::milliseconds update_budget{30'000};
};

// What a later start waits for: confirm() tells it that its arguments have been carried out.
// Dropped unconfirmed, the receipt closes the connection and the start learns that nothing
// took them. Any thread; the answer is a few bytes on a connection that holds nothing else.
class HandOverReceipt {
  public:
    explicit HandOverReceipt(platform::LocalStream stream) : stream_(std::move(stream)) {}
    void confirm();

  private:
    std::optional<platform::LocalStream> stream_;
};

class InstanceGuard {
  public:
    // Takes later starts at once, holding them until serve().
    InstanceGuard(platform::LocalListener listener, std::filesystem::path program);
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // The held later starts' arguments go to `on_second_start` in their order, and then each
    // new one's as it comes, each with the receipt to confirm once it has been carried out.
    void serve(std::function<void(SecondStart, HandOverReceipt)> on_second_start);
    // Takes no more later starts and lets go of the socket, so that another copy can hold it.
    void step_aside();
    // Holds the socket again and takes later starts as before; the text of why not when
    // another copy holds it.
    [[nodiscard]] std::expected<void, std::string> take_back();
    void stop();

  private:
    struct Held {
        SecondStart start;
        platform::LocalStream stream;
    };
    void start_taking();
    void take(platform::LocalStream client, std::stop_token stop);

    // Used by the guard's thread alone while it runs.
    std::optional<platform::LocalListener> listener_;
    const std::filesystem::path path_;
    const std::filesystem::path program_;
    std::mutex mutex_;
    std::function<void(SecondStart, HandOverReceipt)> on_second_start_;
    std::vector<Held> held_;
    std::jthread thread_;
};

// Handed over to the copy that runs.
struct HandedOver {};

// Either this start is the first (the guard), or its arguments went to the first copy. Fails
// with a readable text when neither could be done within the budget.
[[nodiscard]] std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, std::string>
claim_instance(const SecondStart& this_start, const InstanceOptions& options);

// Hands `start` over to the copy that holds the socket, without ever holding it: for a copy
// that finds another one in its place. Fails with a readable text when that cannot be done
// within the budget, or at `stop`.
[[nodiscard]] std::expected<void, std::string> hand_over_to_running_copy(
    const SecondStart& start, const InstanceOptions& options, std::stop_token stop = {});

// The text of one hand-over and back; none when it is not one.
[[nodiscard]] std::string encode_second_start(const SecondStart& start);
[[nodiscard]] std::optional<SecondStart> decode_second_start(std::string_view body);

}  // namespace quillo::desktop::shell
