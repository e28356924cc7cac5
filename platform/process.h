#pragma once
// Processes: starting a program detached from us, and what the system says about a process
// (its program file, its user).

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/io_error.h"

namespace quillo::platform {

// Starts `program` with `args` (argv[0] is the program path; never a shell) in a session of
// its own, with standard input, output and error on /dev/null and no other descriptor of ours,
// with the default signal handling and an empty signal mask. The program is a grandchild that
// the system adopts, so it never stays behind as our zombie and we never learn its exit.
// Fails with the errno of the start (ENOENT when there is no such program file, EACCES ...).
[[nodiscard]] IoResult<void> spawn_detached(const std::filesystem::path& program,
                                            std::span<const std::string> args);

// `texts` as exec and posix_spawn take an argument vector or an environment: a pointer to
// each, then a null. The texts must outlive the vector, and exec does not change them.
[[nodiscard]] std::vector<char*> exec_vector(std::span<const std::string> texts);

// The program file a process runs, as the kernel reports it (readlink of /proc/<pid>/exe).
// A file deleted or replaced since the start reads with " (deleted)" at the end.
[[nodiscard]] IoResult<std::filesystem::path> process_image_path(pid_t pid);
// The running program's own file.
[[nodiscard]] IoResult<std::filesystem::path> current_program_path();

// The login name of the real user, from the passwd entry.
[[nodiscard]] IoResult<std::string> current_user_name();

}  // namespace quillo::platform
