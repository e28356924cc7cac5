#pragma once
// Starting the installed program again in this process's place.

#include <filesystem>
#include <span>
#include <string>

namespace quillo::desktop::updates {

// Replaces this process with `program` (argv[0] is its path, then `arguments`). Every open
// descriptor beyond the standard three is closed on the way, so the new program starts with
// none of ours (locks and sockets included). Returns only when the start failed, with the
// system's text.
[[nodiscard]] std::string restart_program(const std::filesystem::path& program,
                                          std::span<const std::string> arguments);

}  // namespace quillo::desktop::updates
