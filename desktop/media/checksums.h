#pragma once
// Reading a publisher's checksum list: lines of a SHA-256 digest, white space, an optional "*"
// (the binary-mode marker of checksum tools) and a file name.

#include <optional>
#include <string>
#include <string_view>

namespace quillo::desktop::media {

// The digest listed for `file_name`, in lower case, or none. A line matches when the text
// after its first white-space character (trimmed, leading "*"s removed) is exactly the name,
// byte for byte, and the text before it is 64 bytes long; the first such line wins. LF and
// CR LF line ends both work. The digest's characters are left to the download to check.
[[nodiscard]] std::optional<std::string> find_checksum(std::string_view list,
                                                       std::string_view file_name);

}  // namespace quillo::desktop::media
