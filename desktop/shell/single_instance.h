#pragma once
// One running copy per user. The first start holds an exclusive local socket in the user's
// private socket folder, beside the browser bridge's; a later start connects to it, hands over
// its argument list and working folder, waits for the first copy to take them, and ends.
// Both ends check the other before a byte goes across: the same user, running the same
// program file as itself.
//
// THREADS. claim_instance runs on the main thread before anything else of the program. A held
// guard serves the later starts on a thread of its own once serve() is called; the callback
// runs there and must not block. The destructor stops that thread and joins it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
    // How long a later start may take to reach the first copy and be answered.
    std::chrono::milliseconds hand_over_budget{10'000};
};

class InstanceGuard {
  public:
    InstanceGuard(platform::LocalListener listener, std::filesystem::path program);
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Starts answering later starts: each one's arguments go to `on_second_start`.
    void serve(std::function<void(SecondStart)> on_second_start);
    void stop();

  private:
    platform::LocalListener listener_;
    std::filesystem::path program_;
    std::jthread thread_;
};

// Handed over to the copy that runs.
struct HandedOver {};

// Either this start is the first (the guard), or its arguments went to the first copy. Fails
// with a readable text when neither could be done within the budget.
[[nodiscard]] std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, std::string>
claim_instance(const SecondStart& this_start, const InstanceOptions& options);

// The text of one hand-over and back; none when it is not one.
[[nodiscard]] std::string encode_second_start(const SecondStart& start);
[[nodiscard]] std::optional<SecondStart> decode_second_start(std::string_view body);

}  // namespace quillo::desktop::shell
