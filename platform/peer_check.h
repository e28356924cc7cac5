#pragma once
// Who is at the other end of a local socket: our own user, running one of the programs we
// allow. Paths are compared byte for byte (Linux paths are case-sensitive); a program whose
// file was deleted or replaced after it started reads as "<path> (deleted)" and so matches
// nothing.

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>

#include "platform/local_socket.h"

namespace quillo::platform {

// Whether process `pid` runs one of the `allowed` program files. False when its program file
// cannot be read (gone, or not ours to look at).
bool runs_allowed_program(pid_t pid, std::span<const std::filesystem::path> allowed);

// The peer's user is ours (the real user id), and it runs an allowed program.
bool is_trusted_peer(const PeerCredentials& peer, std::span<const std::filesystem::path> allowed);

// What the name of an update's staging folder beside the program folder `folder` begins with
// (six random characters follow). The update unpacks the new program there and then trades
// the two folders' places, so that the program that was running goes on running from the
// staging folder until the new one takes over from it.
std::string update_staging_prefix(const std::filesystem::path& folder);

// Whether process `pid` runs `program` as moved by such a trade: our own program while an
// update of it hands over, or any program that borrowed the name. Never a reason to trust the
// process: only one to wait until it has made way.
bool runs_program_being_replaced(pid_t pid, const std::filesystem::path& program);

}  // namespace quillo::platform
