#pragma once
// Starting the installed program in this one's place, and the report between the two.
//
// The running copy starts the new program as its child, in a process group of its own, with
// our standard streams and the write end of a pipe as descriptor 3, which the variable
// QUILLO_UPDATE_READY_FD in its environment names; no other descriptor of ours goes along
// (locks and sockets included). The new program writes the one byte "R" there once its set-up
// is done and it serves in our place. Until then the running copy waits, at most a budget: a
// new program that ends, closes the pipe or overstays before it reports is ended together with
// everything it started, and reaped, and the start has failed. The running copy goes away only
// after that report, so a new program that cannot start never leaves the user without one.
// Every later version must keep writing that byte when it is started so.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "platform/unique_fd.h"

namespace quillo::desktop::updates {

inline constexpr std::string_view successor_fd_variable = "QUILLO_UPDATE_READY_FD";
inline constexpr char successor_ready_byte = 'R';
// The set-up of a loaded machine took up to 8 s to its first paint.
inline constexpr std::chrono::seconds successor_budget{60};

// Starts `program` (argv[0] is its path, then `arguments`) and waits for its report, until
// `budget` has passed on `clock` or `stop`. Nothing once it has reported (it then runs on by
// itself); else the text of why it did not start, the new program gone by then.
[[nodiscard]] std::expected<void, std::string> start_successor(
    const std::filesystem::path& program, std::span<const std::string> arguments,
    std::chrono::milliseconds budget, std::stop_token stop,
    const base::Clock& clock = base::system_clock());

// The new program's side of the report.
class SuccessorReport {
  public:
    // When the environment names a descriptor, this start is one of a successor: the
    // descriptor is taken (close-on-exec from here on) and the variable removed, so that
    // nothing this program starts inherits either. Before any other thread runs.
    [[nodiscard]] static std::optional<SuccessorReport> take_from_environment();

    // The set-up is done: tells the waiting copy and closes the descriptor. Once.
    void ready();

  private:
    explicit SuccessorReport(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

}  // namespace quillo::desktop::updates
