#pragma once
// Who is at the other end of a local socket: our own user, running one of the programs we
// allow. Paths are compared byte for byte (Linux paths are case-sensitive); a program whose
// file was deleted or replaced after it started reads as "<path> (deleted)" and so matches
// nothing.

#include <sys/types.h>

#include <filesystem>
#include <span>

#include "platform/local_socket.h"

namespace quillo::platform {

// Whether process `pid` runs one of the `allowed` program files. False when its program file
// cannot be read (gone, or not ours to look at).
bool runs_allowed_program(pid_t pid, std::span<const std::filesystem::path> allowed);

// The peer's user is ours (the real user id), and it runs an allowed program.
bool is_trusted_peer(const PeerCredentials& peer, std::span<const std::filesystem::path> allowed);

}  // namespace quillo::platform
