#pragma once
// File names from servers and users, made safe to create in the destination folder. Every input
// is hostile: a name may try to climb out of the folder, name a device, hide behind trailing dots
// or be too long for the file system. These functions touch no file and keep no state; any thread
// may call them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::net {
class Url;
}

namespace quillo::engine {

// A cleaned name holds at most this many characters and this many bytes (a "_" put in front of
// a device name comes on top). The byte cap keeps the name, its partial-file suffix and its
// numbered forms within the 255 bytes that Linux file systems allow for one name.
inline constexpr std::size_t max_name_chars = 200;
inline constexpr std::size_t max_name_bytes = 200;

// The file name that a Content-Disposition value suggests (filename, or the RFC 5987 filename*
// form, which wins unless it cannot be decoded). Nothing when it names none.
[[nodiscard]] std::optional<std::string> file_name_from_disposition(std::string_view value);

// The last non-empty segment of a URL path (the path as a URL serializes it, percent-encoded),
// percent-decoded, with broken UTF-8 replaced. Nothing for a path without such a segment.
[[nodiscard]] std::optional<std::string> name_from_url_path(std::string_view path);
// The same for a URL's path; nothing for a URL without the "/" hierarchy.
[[nodiscard]] std::optional<std::string> name_from_url_path(const net::Url& url);

// A name that can be created in a folder: no folder parts, no control or reserved characters, no
// trailing dots or spaces, not a device name, within the length caps; never empty.
[[nodiscard]] std::string clean_file_name(std::string_view text);

// The text with control characters, direction controls (so that the name shown is the name
// stored) and < > : " / \ | ? * replaced by "_", one for one.
[[nodiscard]] std::string sanitize_file_name(std::string_view text);

// "report.pdf", 2 -> "report (2).pdf".
[[nodiscard]] std::string numbered_file_name(std::string_view name, std::uint32_t n);

}  // namespace quillo::engine
