#pragma once
// Internal to platform/. What a forked child does before exec, shared by the detached starts
// and the children whose output we read. Only async-signal-safe calls run after the fork,
// since the parent may have other threads.

#include <sys/types.h>

#include "platform/unique_fd.h"

namespace quillo::platform::detail {

// Default signal handling and an empty mask, `in`, `out` and `err` as descriptors 0, 1 and 2
// (each must be 3 or above, or its own target to keep that stream as it is), `handed` as
// descriptor 3 unless it is -1 (it must be 4 or above), every other descriptor closed at the
// exec (even one a library opened without O_CLOEXEC), the working folder `folder` unless it
// is null, then the program. On failure (a folder that cannot be entered included) the errno
// goes to `report` (3 or above) and the child exits with 127.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, int in,
                             int out, int err, int report, const char* folder = nullptr,
                             int handed = -1);

// The default handling for every signal and an empty mask, as a new program expects them.
void reset_signals();

// The guard of a child that must end with us (ChildCommand::ends_with_us), run in a process
// forked for it: it waits until the tool `tool` (its pidfd `tool_exit`) has ended, and exits,
// or until `lifeline` (a pipe whose writing end only this program holds) reaches its end
// because the program is gone, and then ends the tool's process group, itself included. Closes
// every other descriptor first. Both descriptors must be 3 or above.
[[noreturn]] void guard_child(pid_t tool, int tool_exit, int lifeline);

// A descriptor at 3 or above, so that dup2 onto 0..2 never meets itself.
UniqueFd above_standard(UniqueFd fd);

// Reads the errno that exec_child reported, or nothing (false) when the write end closed at
// a successful exec.
bool read_exec_report(int report, int& err);

}  // namespace quillo::platform::detail
