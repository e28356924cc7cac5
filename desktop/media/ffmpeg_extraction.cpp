/*
 * Reads the package with libarchive from an opened descriptor, sends each regular entry that is
 * not a hard link through ffmpeg_entry_name, and copies each accepted entry into the output folder
 * under its bare file name. copy_entry places every data block at the offset the reader reports,
 * so sparse entries keep their holes, and then sets the entry's full size. The output folder is
 * created only after the archive has opened. A final check that "ffmpeg" arrived as a regular file
 * decides success.
 */
#include "desktop/media/ffmpeg_extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/os_error.h"
#include "desktop/media/tool_folders.h"
#include "platform/unique_fd.h"

namespace quillo::desktop::media {

namespace fs = std::filesystem;

namespace {

// Deleter that lets the unique_ptr free the reader on every return path, the early ones included.
struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The reader may have no message of its own; the fixed text is answered then.
std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "the FFmpeg package is damaged";
}

// pwrite may write fewer bytes than asked, so the pointer, offset and count advance by what was
// written until nothing is left. For example, 100 bytes at offset 4096 of which 60 are written
// continue as 40 bytes at offset 4156. A call interrupted by a signal is simply repeated.
std::expected<void, std::string> write_all_at(int fd, const void* data, std::size_t size,
                                              off_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(base::os_error_text(errno));
        }
        bytes += n;
        offset += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// The entry's bytes into a new file of that name; a file of the name from an earlier entry is
// emptied and rewritten, and a link there is refused rather than followed.
std::expected<void, std::string> copy_entry(archive* in, archive_entry* entry,
                                            const fs::path& target) {
    // O_TRUNC lets a later entry of the same name replace the earlier file, and O_NOFOLLOW makes
    // the open fail when the final name is a symbolic link. The 0755 mode applies only to a newly
    // created file and is narrowed by the umask.
    platform::UniqueFd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!out) {
        return std::unexpected(base::os_error_text(errno));
    }
    // Sets exactly rwxr-xr-x whatever the umask or the mode of a file that was already there.
    if (::fchmod(out.get(), 0755) != 0) {
        return std::unexpected(base::os_error_text(errno));
    }
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) {
            break;
        }
        // ARCHIVE_OK and ARCHIVE_WARN go on; only the more serious codes end the copy.
        if (rc < ARCHIVE_WARN) {
            return std::unexpected(archive_text(in));
        }
        // Sparse entries come with holes: each block goes where it belongs.
        if (auto written = write_all_at(out.get(), block, size, static_cast<off_t>(offset));
            !written) {
            return written;
        }
    }
    // A hole at the end still counts towards the file's size.
    if (archive_entry_size_is_set(entry) &&
        ::ftruncate(out.get(), static_cast<off_t>(archive_entry_size(entry))) != 0) {
        return std::unexpected(base::os_error_text(errno));
    }
    // release hands the descriptor over, so it is closed exactly once, here, where the result of
    // close can be checked.
    if (::close(out.release()) != 0) {
        return std::unexpected(base::os_error_text(errno));
    }
    return {};
}

// lstat does not follow links, so only a real regular file counts.
bool is_regular_entry(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// Worked examples: "ffmpeg-x/bin/ffmpeg" splits into ffmpeg-x, bin and ffmpeg and is taken as
// "ffmpeg"; "./bin//ffprobe" keeps bin and ffprobe and gives "ffprobe"; "a/../bin/ffmpeg" is
// refused when ".." is reached.
std::optional<std::string> ffmpeg_entry_name(std::string_view entry_name) {
    if (entry_name.starts_with('/') || entry_name.starts_with('\\')) {
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    while (!entry_name.empty()) {
        const std::size_t cut = entry_name.find_first_of("/\\");
        const std::string_view part = entry_name.substr(0, cut);
        entry_name =
            cut == std::string_view::npos ? std::string_view{} : entry_name.substr(cut + 1);
        if (part == "..") {
            return std::nullopt;
        }
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    // At least a folder and a file name are needed. "bin/ffplay" is refused, and "x/bin/" leaves x
    // and bin, so its folder is not "bin".
    if (parts.size() < 2 || parts[parts.size() - 2] != "bin" || parts.back() == "ffplay") {
        return std::nullopt;
    }
    return std::string(parts.back());
}

std::expected<void, std::string> extract_ffmpeg(const fs::path& package, const fs::path& output) {
    platform::UniqueFd file(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return std::unexpected(base::os_error_text(errno));
    }
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    if (!in) {
        return std::unexpected(base::os_error_text(ENOMEM));
    }
    archive_read_support_format_tar(in.get());
    // Decoded by libarchive itself: the "all" set would also start outside decompressors.
    archive_read_support_filter_xz(in.get());
    // Reads in blocks of 64 KiB.
    if (archive_read_open_fd(in.get(), file.get(), 64 * 1024) != ARCHIVE_OK) {
        return std::unexpected(archive_text(in.get()));
    }
    // Made only after the archive has opened, so a package that cannot be opened creates no
    // folder.
    if (auto made = detail::make_folders(output); !made) {
        return made;
    }
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) {
            break;
        }
        if (rc < ARCHIVE_WARN) {
            return std::unexpected(archive_text(in.get()));
        }
        const char* raw = archive_entry_pathname(entry);
        // Folders, links and devices are skipped, and so is a hard-link entry even when its type
        // says regular.
        if (raw == nullptr || archive_entry_filetype(entry) != AE_IFREG ||
            archive_entry_hardlink(entry) != nullptr) {
            continue;
        }
        const auto name = ffmpeg_entry_name(raw);
        if (!name) {
            continue;
        }
        if (auto copied = copy_entry(in.get(), entry, output / *name); !copied) {
            return copied;
        }
    }
    // A package holding only other programs from "bin" still fails here.
    if (!is_regular_entry(output / "ffmpeg")) {
        return std::unexpected(std::string(ffmpeg_missing_message));
    }
    return {};
}

}  // namespace quillo::desktop::media
