#pragma once
// A program that a test or benchmark starts and leaves running: its output and errors in a log
// file of its own, so a failure can show what it said.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillo::test {

struct LoggedChild {
    // Standard output and errors; empty: they stay ours.
    std::filesystem::path log;
    // Added to rather than started empty, for a log that several runs share.
    bool append = false;
    // Reads /dev/null rather than our standard input.
    bool no_input = false;
    // "NAME=value" entries; none: ours.
    std::optional<std::vector<std::string>> environment = std::nullopt;
};

// Starts `argv` (its first word looked up in our PATH unless it holds a slash) without waiting
// for it. The child's pid, or the error number of the failed start. The caller reaps it.
[[nodiscard]] std::expected<pid_t, int> start_logged(std::span<const std::string> argv,
                                                     const LoggedChild& how = {});

}  // namespace quillo::test
