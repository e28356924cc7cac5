/*
 * Builds the bridge socket name from a fixed prefix and the current user's name filtered down to
 * ASCII letters, digits, '_' and '-'. It also maps a name to its path in the user's socket folder,
 * turning platform errors into IoError.
 */
#include "bridge/pipe_name.h"

#include "bridge/socket_stream.h"
#include "platform/local_socket.h"
#include "platform/process.h"

namespace quillo::bridge {

std::string sanitize_pipe_user(std::string_view user) {
    std::string out;
    // Works byte by byte, so each byte of a multi-byte UTF-8 character is dropped; "jo.ann é"
    // gives "joann".
    for (const char c : user) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep) {
            out.push_back(c);
        }
    }
    return out;
}

std::string bridge_pipe_name() {
    const auto user = platform::current_user_name();
    // With no user name the result is the prefix alone.
    return std::string(PIPE_NAME_PREFIX) + sanitize_pipe_user(user ? *user : std::string());
}

std::expected<std::filesystem::path, IoError> bridge_socket_path(std::string_view pipe_name) {
    auto path = platform::user_socket_path(pipe_name);
    if (!path) {
        return std::unexpected(from_platform(path.error()));
    }
    return *path;
}

}  // namespace quillo::bridge
