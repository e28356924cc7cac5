#include "desktop/updates/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/os_error.h"
#include "platform/peer_check.h"
#include "platform/unique_fd.h"

namespace quillo::desktop::updates {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view marker_text =
    "Brastow Downloader: a per-user installation that updates itself.\n";

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

// The writer's failure as the system gave it where the system gave one (a full disk, a
// file-size limit), else libarchive's own words.
std::string write_text(archive* out) {
    const int error = archive_errno(out);
    return error > 0 ? base::os_error_text(error) : archive_text(out);
}

// What an entry takes on disk at least: its size in whole blocks, and one block however small
// it is, so that a package of countless empty files counts too.
constexpr std::uint64_t disk_block = 4096;
std::uint64_t disk_bytes(archive_entry* entry) {
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    const auto bytes = static_cast<std::uint64_t>(std::max<la_int64_t>(size, 0));
    return std::max<std::uint64_t>(1, (bytes + disk_block - 1) / disk_block) * disk_block;
}

std::string mebibytes(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

// The entry's name relative to the program folder ("" for the folder itself), or none when it
// is absolute or climbs out with "..".
std::optional<std::string> clean_name(const char* raw) {
    if (raw == nullptr) {
        return std::nullopt;
    }
    std::string_view name(raw);
    if (name.starts_with('/')) {
        return std::nullopt;
    }
    std::string clean;
    while (!name.empty()) {
        const auto slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            return std::nullopt;
        }
        if (!clean.empty()) {
            clean += '/';
        }
        clean += part;
    }
    return clean;
}

std::string refused(const std::string& what, const char* name) {
    return "the update package " + what + ": " + std::string(name ? name : "(no name)");
}

// Resolves the link with the kernel's own rule that no step may leave `folder`.
bool resolves_beneath(int folder, const fs::path& relative) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    if (fd < 0) {
        return false;
    }
    ::close(static_cast<int>(fd));
    return true;
}

std::expected<void, std::string> copy_data(archive* in, archive* out, const std::string& name) {
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) {
            return {};
        }
        if (rc < ARCHIVE_WARN) {
            return std::unexpected("the update package is damaged: " + archive_text(in));
        }
        // libarchive reports a failed write(2) as a warning: any word but OK means the file on
        // disk is not what the package holds.
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
            return std::unexpected("could not write " + name + ": " + write_text(out));
        }
    }
}

std::expected<void, std::string> unpack(std::span<const std::uint8_t> package,
                                        const fs::path& staging) {
    const std::uint64_t limit = max_unpacked_bytes(package.size());
    std::uint64_t unpacked = 0;
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) {
        return std::unexpected("could not unpack the update package: out of memory");
    }
    archive_read_support_format_tar(in.get());
    // Only the compressions libarchive decodes itself: the "all" set would also run outside
    // decompressor programs.
    archive_read_support_filter_gzip(in.get());
    archive_read_support_filter_xz(in.get());
    archive_read_support_filter_zstd(in.get());
    // Owners and set-id bits are never restored; names are checked below as well.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) {
        return std::unexpected("the update package is not a tar archive: " +
                               archive_text(in.get()));
    }
    std::set<std::string> regular_files;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) {
            break;
        }
        if (rc < ARCHIVE_WARN) {
            return std::unexpected("the update package is damaged: " + archive_text(in.get()));
        }
        const char* raw = archive_entry_pathname(entry);
        auto name = clean_name(raw);
        if (!name) {
            return std::unexpected(refused("holds a name outside the program folder", raw));
        }
        if (name->empty()) {
            continue;  // the folder itself
        }
        const fs::path target = staging / *name;
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            auto linked = clean_name(hardlink);
            if (!linked || !regular_files.contains(*linked)) {
                return std::unexpected(refused("holds a link outside the program folder", raw));
            }
            archive_entry_set_hardlink(entry, (staging / *linked).c_str());
        } else {
            switch (archive_entry_filetype(entry)) {
                case AE_IFREG:
                    break;
                case AE_IFDIR:
                    break;
                case AE_IFLNK: {
                    const char* to = archive_entry_symlink(entry);
                    if (to == nullptr || *to == '\0' || *to == '/') {
                        return std::unexpected(
                            refused("holds a link outside the program folder", raw));
                    }
                    break;
                }
                default:
                    return std::unexpected(refused("holds a special file", raw));
            }
        }
        // A later entry of the same name replaces the earlier one on disk.
        if (archive_entry_hardlink(entry) != nullptr || archive_entry_filetype(entry) == AE_IFREG) {
            regular_files.insert(*name);
        } else {
            regular_files.erase(*name);
        }
        // Counted before anything of the entry is written, from the size its header gives:
        // the disk writer cuts off whatever data goes past that.
        unpacked += disk_bytes(entry);
        if (unpacked > limit) {
            return std::unexpected("the update package unpacks to more than " + mebibytes(limit));
        }
        archive_entry_set_pathname(entry, target.c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            return std::unexpected("could not unpack " + *name + ": " + write_text(out.get()));
        }
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_data(in.get(), out.get(), *name); !copied) {
                return copied;
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            return std::unexpected("could not unpack " + *name + ": " + write_text(out.get()));
        }
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        return std::unexpected("could not unpack the update package: " + write_text(out.get()));
    }
    return {};
}

// Every symbolic link now in the staging folder (also one that a hard link duplicated) must
// lead to something inside it.
std::expected<void, std::string> check_links(const fs::path& staging, int staging_fd) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_symlink(ec)) {
            continue;
        }
        const fs::path relative = it->path().lexically_relative(staging);
        if (!resolves_beneath(staging_fd, relative)) {
            return std::unexpected(
                "the update package holds a link that leads outside the "
                "program folder or to nothing: " +
                relative.string());
        }
    }
    if (ec) {
        return std::unexpected("could not check the unpacked update: " + ec.message());
    }
    return {};
}

std::expected<void, std::string> finish_staging(const fs::path& staging, mode_t folder_mode) {
    platform::UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return std::unexpected("could not open the unpacked update: " + base::os_error_text(errno));
    }
    if (auto links = check_links(staging, dir.get()); !links) {
        return links;
    }
    struct stat st {};
    if (::fstatat(dir.get(), "quillo-desktop", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
        return std::unexpected(std::string("the update package holds no quillo-desktop program"));
    }
    // The new folder marks itself as updatable whatever the package carried. A file of the
    // package under that name goes first and the marker is a new file: written in place, a
    // hard link there would write the marker into whatever file it shares (the program).
    const std::string marker_name(install_marker);
    if (::unlinkat(dir.get(), marker_name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected("could not write the installation marker: " +
                               base::os_error_text(errno));
    }
    platform::UniqueFd marker(::openat(dir.get(), marker_name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!marker || ::write(marker.get(), marker_text.data(), marker_text.size()) !=
                       static_cast<ssize_t>(marker_text.size())) {
        return std::unexpected("could not write the installation marker: " +
                               base::os_error_text(errno));
    }
    if (::fchmod(dir.get(), folder_mode & 0755) != 0) {
        return std::unexpected("could not set up the unpacked update: " +
                               base::os_error_text(errno));
    }
    // A crash after the exchange must not leave a program folder of empty files.
    if (::syncfs(dir.get()) != 0) {
        return std::unexpected("could not write the unpacked update to disk: " +
                               base::os_error_text(errno));
    }
    return {};
}

void remove_quietly(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) {
        std::cerr << "quillo-desktop: could not remove " << folder.string() << ": " << ec.message()
                  << "\n";
    }
}

}  // namespace

std::uint64_t max_unpacked_bytes(std::uint64_t package_bytes) {
    constexpr std::uint64_t factor = 8;
    constexpr std::uint64_t floor = 64ull << 20;
    return std::max(floor,
                    package_bytes > UINT64_MAX / factor ? UINT64_MAX : package_bytes * factor);
}

std::expected<fs::path, std::string> updatable_program_folder(const fs::path& program) {
    if (!program.is_absolute() || !program.has_parent_path()) {
        return std::unexpected("the program's own path is not known (" + program.string() + ")");
    }
    const fs::path folder = program.parent_path();
    if (folder == folder.root_path()) {
        return std::unexpected("the program runs from " + folder.string() +
                               ", which is not a per-user installation");
    }
    struct stat marker {};
    if (::lstat((folder / install_marker).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) {
        return std::unexpected("this copy runs from " + folder.string() +
                               ", not from an installation made with cmake --install, and "
                               "cannot update itself");
    }
    struct stat st {};
    const fs::path parent = folder.parent_path();
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ::access(folder.c_str(), W_OK | X_OK) != 0 || ::access(parent.c_str(), W_OK | X_OK) != 0) {
        return std::unexpected("the program folder " + folder.string() +
                               " is not a per-user installation that this user can write; "
                               "update it the way it was installed");
    }
    std::error_code ec;
    // The unpacking refuses to write through links, so the staging path must hold none.
    const fs::path real_parent = fs::canonical(parent, ec);
    if (ec) {
        return std::unexpected("could not resolve " + parent.string() + ": " + ec.message());
    }
    return real_parent / folder.filename();
}

std::expected<SwappedIn, std::string> install_package(std::span<const std::uint8_t> package,
                                                      const fs::path& program) {
    auto folder = updatable_program_folder(program);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    struct stat st {};
    if (::stat(folder->c_str(), &st) != 0) {
        return std::unexpected("could not read " + folder->string() + ": " +
                               base::os_error_text(errno));
    }
    std::string pattern =
        (folder->parent_path() / (platform::update_staging_prefix(*folder) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected("could not create a staging folder beside " + folder->string() +
                               ": " + base::os_error_text(errno));
    }
    const fs::path staging = pattern;
    auto staged = unpack(package, staging);
    if (staged) {
        staged = finish_staging(staging, st.st_mode);
    }
    if (!staged) {
        remove_quietly(staging);
        return std::unexpected(staged.error());
    }
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder->c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        remove_quietly(staging);
        return std::unexpected("could not swap in the new program folder: " +
                               base::os_error_text(error));
    }
    // The staging name now holds the old program.
    return SwappedIn{*folder, staging};
}

void remove_previous(const SwappedIn& swapped) {
    remove_quietly(swapped.previous);
}

std::expected<void, std::string> restore_previous(const SwappedIn& swapped) {
    if (::renameat2(AT_FDCWD, swapped.previous.c_str(), AT_FDCWD, swapped.folder.c_str(),
                    RENAME_EXCHANGE) != 0) {
        return std::unexpected("could not put the previous program folder back (it is kept as " +
                               swapped.previous.string() + "): " + base::os_error_text(errno));
    }
    // The staging name now holds the new program that did not start.
    remove_quietly(swapped.previous);
    return {};
}

}  // namespace quillo::desktop::updates
