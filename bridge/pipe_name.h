#pragma once
// The name of the bridge socket, the same in both programs: "quillo-bridge-" and the user's
// login name reduced to ASCII letters, digits, "_" and "-". The socket lives in the user's
// private socket folder (platform/local_socket.h).

#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/frame.h"

namespace quillo::bridge {

inline constexpr std::string_view PIPE_NAME_PREFIX = "quillo-bridge-";

// `user` with every character dropped that is not an ASCII letter or digit, "_" or "-".
[[nodiscard]] std::string sanitize_pipe_user(std::string_view user);

// PIPE_NAME_PREFIX and the sanitized login name of the real user (from the passwd entry);
// just the prefix when the user has no entry.
[[nodiscard]] std::string bridge_pipe_name();

// Where the socket of that name lives for this user.
[[nodiscard]] std::expected<std::filesystem::path, IoError> bridge_socket_path(
    std::string_view pipe_name);

}  // namespace quillo::bridge
