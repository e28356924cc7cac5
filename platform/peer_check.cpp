/*
 * Judges a socket peer by the program file /proc reports for its process. The file must match an
 * allowed program byte for byte, or lie in an update's staging folder.
 */
#include "platform/peer_check.h"

#include <unistd.h>

#include <algorithm>

#include "platform/process.h"

namespace quillo::platform {

bool runs_allowed_program(pid_t pid, std::span<const std::filesystem::path> allowed) {
    const auto image = process_image_path(pid);
    if (!image) {
        return false;
    }
    return std::ranges::any_of(allowed, [&](const std::filesystem::path& path) {
        return path.native() == image->native();
    });
}

bool is_trusted_peer(const PeerCredentials& peer, std::span<const std::filesystem::path> allowed) {
    return peer.uid == ::getuid() && runs_allowed_program(peer.pid, allowed);
}

std::string update_staging_prefix(const std::filesystem::path& folder) {
    return "." + folder.filename().string() + ".update-";
}

bool runs_program_being_replaced(pid_t pid, const std::filesystem::path& program) {
    const auto image = process_image_path(pid);
    if (!image) {
        return false;
    }
    const std::filesystem::path folder = program.parent_path();
    const std::filesystem::path staging = image->parent_path();
    // For program "/opt/app/bin/quillo" the prefix is ".bin.update-", so
    // "/opt/app/.bin.update-abc123/quillo" matches: same file name, same grandparent, prefixed
    // folder.
    return image->filename() == program.filename() &&
           staging.parent_path() == folder.parent_path() &&
           staging.filename().native().starts_with(update_staging_prefix(folder));
}

}  // namespace quillo::platform
