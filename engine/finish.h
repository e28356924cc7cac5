#pragma once
// The last steps of a download once every byte is on disk: the digest of the partial file, its
// move to the first free name in the destination folder, and the mark of the web.
//
// The move never replaces a file: a name that is taken when it is tried, or that another
// program takes while the move is under way, is skipped for the next numbered one. Each
// operation runs on its caller's thread and keeps no state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/sink.h"
#include "net/url.h"
#include "platform/file.h"

namespace quillo::engine {

// One buffer of this size is reused for the whole file.
inline constexpr std::size_t hash_buffer_size = 1024 * 1024;
// The plain name, then "name (1)" up to "name (9999)".
inline constexpr std::uint32_t max_name_candidates = 10000;
// Where the origin of a downloaded file is kept: the freedesktop attribute that browsers and
// file managers read.
inline constexpr std::string_view origin_url_attribute = "user.xdg.origin.url";

struct FileDigest {
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hexadecimal characters
    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// Reads the file from the start to its end.
[[nodiscard]] std::expected<FileDigest, IoError> hash_file(
    const std::filesystem::path& path, platform::FileSystem& fs = platform::system_file_system());

// Moves the partial file to `name` in `folder`, or to the first free numbered form of it, and
// returns the path it now has. Before each attempt the sink records the candidate
// (persist_finalizing), so that an interrupted move can be finished later; its failure ends
// the move. The file is hard-linked and then unlinked from its old name; on a file system
// without hard links it is renamed, again without replacing; where neither works, the move is
// refused with a text that asks for another folder. The folder is synced after the move, so
// the returned name survives a power loss. "no free file name" when every candidate is taken.
[[nodiscard]] std::expected<std::filesystem::path, IoError> move_to_free_name(
    const std::filesystem::path& partial, const std::filesystem::path& folder,
    std::string_view name, DownloadSink& sink,
    platform::FileSystem& fs = platform::system_file_system());

// Io "cannot sync the download folder: …" with the system's text.
[[nodiscard]] IoError folder_sync_error(const platform::IoError& error);

// The URL as the mark of the web records it: no user name, password, query or fragment, which
// may hold secrets.
[[nodiscard]] std::string origin_url_text(const net::Url& url);

// Records where the file came from (origin_url_attribute). A file system that cannot keep the
// attribute changes nothing: failures are ignored.
void write_zone_identifier(const std::filesystem::path& final_path, const net::Url& url,
                           platform::FileSystem& fs = platform::system_file_system());

}  // namespace quillo::engine
