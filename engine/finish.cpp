#include "engine/finish.h"

#include <memory>
#include <span>
#include <vector>

#include "engine/file_names.h"
#include "engine/sha256.h"
#include "engine/writer.h"

namespace quillo::engine {
namespace {

IoError from_platform(const platform::IoError& error) {
    return IoError{platform::to_string(error)};
}

}  // namespace

std::expected<FileDigest, IoError> hash_file(const std::filesystem::path& path,
                                             platform::FileSystem& fs) {
    auto file = fs.open_read(path);
    if (!file) {
        return std::unexpected(from_platform(file.error()));
    }
    Sha256 digest;
    if (!digest.valid()) {
        return std::unexpected(IoError{"cannot start a SHA-256 digest"});
    }
    std::vector<std::byte> buffer(hash_buffer_size);
    std::uint64_t count = 0;
    if (auto read = hash_to_end(**file, digest, count, buffer); !read) {
        return std::unexpected(read.error());
    }
    auto hex = digest.final_hex();
    if (!hex) {
        return std::unexpected(hex.error());
    }
    return FileDigest{count, std::move(*hex)};
}

IoError folder_sync_error(const platform::IoError& error) {
    return IoError{"cannot sync the download folder: " + platform::to_string(error)};
}

std::expected<std::filesystem::path, IoError> move_to_free_name(
    const std::filesystem::path& partial, const std::filesystem::path& folder,
    std::string_view name, DownloadSink& sink, platform::FileSystem& fs) {
    // The final name is returned only once the folder holds it durably: the store is told
    // "completed" next, and no start-up repair looks at a completed download again.
    auto moved_to = [&](const std::filesystem::path& candidate)
        -> std::expected<std::filesystem::path, IoError> {
        if (auto synced = fs.sync_folder(folder); !synced) {
            return std::unexpected(folder_sync_error(synced.error()));
        }
        return candidate;
    };
    for (std::uint32_t n = 0; n < max_name_candidates; ++n) {
        const std::filesystem::path candidate =
            folder / (n == 0 ? std::string(name) : numbered_file_name(name, n));
        if (fs.exists(candidate)) {
            continue;
        }
        if (auto recorded = sink.persist_finalizing(candidate); !recorded) {
            return std::unexpected(recorded.error());
        }
        auto linked = fs.link(partial, candidate);
        if (linked) {
            // The final name holds the file now; a failure here leaves it under both names.
            if (auto removed = fs.remove(partial); !removed) {
                return std::unexpected(from_platform(removed.error()));
            }
            return moved_to(candidate);
        }
        if (linked.error().kind == platform::IoErrorKind::AlreadyExists) {
            continue;  // taken since the check above
        }
        if (linked.error().kind == platform::IoErrorKind::NotFound && !fs.exists(partial)) {
            // Deleted, or gone with its folder, after its last byte was written: no name
            // would find it.
            return std::unexpected(missing_partial_file(partial, fs));
        }
        // No hard links here. The rename must not replace either: a plain rename would
        // overwrite a file that appeared after the check.
        if (fs.exists(candidate)) {
            continue;
        }
        auto moved = fs.rename_no_replace(partial, candidate);
        if (moved) {
            return moved_to(candidate);
        }
        if (moved.error().kind == platform::IoErrorKind::AlreadyExists) {
            continue;
        }
        if (moved.error().kind == platform::IoErrorKind::Unsupported) {
            // Every other name would meet the same file system: asking the user to choose
            // another folder is the way on, never a move that could replace a file.
            return std::unexpected(
                IoError{"the file system of this folder cannot take the finished file safely (" +
                        platform::to_string(moved.error()) + "); choose another download folder"});
        }
        return std::unexpected(from_platform(moved.error()));
    }
    return std::unexpected(IoError{"no free file name"});
}

std::string origin_url_text(const net::Url& url) {
    return url.without_credentials_query_fragment().str();
}

void write_zone_identifier(const std::filesystem::path& final_path, const net::Url& url,
                           platform::FileSystem& fs) {
    // A file system without user attributes (some FUSE and network mounts, tmpfs of old
    // kernels) loses only the note of origin; the download itself has succeeded.
    (void)fs.set_xattr(final_path, std::string(origin_url_attribute), origin_url_text(url));
}

}  // namespace quillo::engine
