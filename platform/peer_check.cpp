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

}  // namespace quillo::platform
