/*
 * Implements the File and FileSystem interfaces with POSIX calls. SystemFile owns one descriptor
 * and does positioned I/O on it, retrying calls that a signal interrupts (EINTR). SystemFileSystem
 * creates SystemFiles through open_file, which always adds O_CLOEXEC. Its path operations turn a
 * nonzero return into the errno error through check. A no-replace move tries renameat2 first, then
 * falls back to link plus unlink, and detail::link_after_rename_error sorts the link's failure.
 * same_file compares identities from stat before opening anything, then compares them again from
 * the opened descriptors.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "platform/unique_fd.h"

namespace quillo::platform {
namespace {

// Largest offset the off_t casts below can carry; larger offsets are refused before any cast, so
// none can turn negative.
constexpr std::uint64_t max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Both fields are needed because inode numbers repeat across devices.
FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino};
}

class SystemFile final : public File {
  public:
    explicit SystemFile(int fd) : fd_(fd) {}

    // Range checking and retries happen in the detail loop, which is given the real pwrite here.
    IoResult<void> write_all_at(std::span<const std::byte> data, std::uint64_t offset) override {
        return detail::write_all_at(fd_.get(), data, offset, &::pwrite);
    }

    // A single pread with no loop on short reads: a count below buffer.size() is returned as is,
    // and 0 means end of file.
    IoResult<std::size_t> read_at(std::span<std::byte> buffer, std::uint64_t offset) override {
        if (offset > max_offset) {
            return std::unexpected(io_error_from_errno(EINVAL));
        }
        // Only EINTR is retried; any other errno is returned.
        for (;;) {
            const ssize_t n =
                ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                return std::unexpected(last_io_error());
            }
        }
    }

    IoResult<void> sync_data() override {
        if (::fdatasync(fd_.get()) != 0) {
            return std::unexpected(last_io_error());
        }
        return {};
    }

    // fstat reads the open descriptor, so the size is that of this file even if its name has since
    // been moved or removed.
    IoResult<std::uint64_t> length() override {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) {
            return std::unexpected(last_io_error());
        }
        return static_cast<std::uint64_t>(st.st_size);
    }

    IoResult<void> set_length(std::uint64_t length) override {
        // EFBIG, as in write_all_at, where read_at gives EINVAL for the same range.
        if (length > max_offset) {
            return std::unexpected(io_error_from_errno(EFBIG));
        }
        for (;;) {
            if (::ftruncate(fd_.get(), static_cast<off_t>(length)) == 0) {
                return {};
            }
            if (errno != EINTR) {
                return std::unexpected(last_io_error());
            }
        }
    }

    IoResult<std::unique_ptr<File>> duplicate() override {
        // The copy keeps close-on-exec and gets its own UniqueFd, so either File can be destroyed
        // first.
        const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return std::unexpected(last_io_error());
        }
        return std::make_unique<SystemFile>(fd);
    }

    IoResult<FileIdentity> identity() override {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) {
            return std::unexpected(last_io_error());
        }
        return identity_of(st);
    }

  private:
    UniqueFd fd_;
};

IoResult<std::unique_ptr<File>> open_file(const std::filesystem::path& path, int flags) {
    for (;;) {
        // With O_CLOEXEC no descriptor survives an exec; mode 0666 matters only with O_CREAT and
        // is reduced by the umask.
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return std::make_unique<SystemFile>(fd);
        }
        if (errno != EINTR) {
            return std::unexpected(last_io_error());
        }
    }
}

// For calls that return 0 on success and set errno on failure.
IoResult<void> check(int rc) {
    if (rc != 0) {
        return std::unexpected(last_io_error());
    }
    return {};
}

class SystemFileSystem final : public FileSystem {
  public:
    IoResult<std::unique_ptr<File>> create_new(const std::filesystem::path& path) override {
        // O_EXCL with O_CREAT gives EEXIST for any taken name, a dangling symbolic link included.
        return open_file(path, O_RDWR | O_CREAT | O_EXCL);
    }

    IoResult<std::unique_ptr<File>> open_existing(const std::filesystem::path& path) override {
        return open_file(path, O_RDWR);
    }

    IoResult<std::unique_ptr<File>> open_read(const std::filesystem::path& path) override {
        return open_file(path, O_RDONLY);
    }

    IoResult<void> link(const std::filesystem::path& existing,
                        const std::filesystem::path& new_path) override {
        return check(::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_path.c_str(), 0));
    }

    IoResult<void> rename_no_replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return {};
        }
        // Saved before linkat can overwrite errno.
        const int rename_errno = errno;
        // Only these three mean the flag or call is unsupported; any other failure, EEXIST
        // included, is returned as is.
        if (rename_errno != EINVAL && rename_errno != ENOSYS && rename_errno != EOPNOTSUPP) {
            return std::unexpected(io_error_from_errno(rename_errno));
        }
        // The file system cannot refuse a replacing rename by itself; a link can, since it never
        // replaces. Without hard links either, the move is refused rather than risk a replace.
        if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
            return std::unexpected(detail::link_after_rename_error(rename_errno, errno));
        }
        // If unlink fails, the file stays reachable under both names and the error is returned.
        return check(::unlink(from.c_str()));
    }

    IoResult<void> remove(const std::filesystem::path& path) override {
        return check(::unlink(path.c_str()));
    }

    bool exists(const std::filesystem::path& path) override {
        struct stat st {};
        // stat follows links, so a dangling link counts as absent.
        return ::stat(path.c_str(), &st) == 0;
    }

    bool is_directory(const std::filesystem::path& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    IoResult<void> set_xattr(const std::filesystem::path& path, const std::string& name,
                             std::string_view value) override {
        return check(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0));
    }

    IoResult<std::string> get_xattr(const std::filesystem::path& path,
                                    const std::string& name) override {
        // The value may grow between asking its size and reading it; ask again then.
        for (;;) {
            // A null buffer asks only for the size; a missing attribute ends the loop here with
            // its error.
            const ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
            if (size < 0) {
                return std::unexpected(last_io_error());
            }
            // E.g. size 12 allocates 12 bytes; the value may shrink before the read, hence the
            // resize to n.
            std::string value(static_cast<std::size_t>(size), '\0');
            const ssize_t n = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
            if (n >= 0) {
                value.resize(static_cast<std::size_t>(n));
                return value;
            }
            // ERANGE means the value grew past the buffer, so the size is asked again.
            if (errno != ERANGE) {
                return std::unexpected(last_io_error());
            }
        }
    }
};

}  // namespace

FileSystem& system_file_system() {
    // Function-local static: constructed on first call with thread-safe initialisation, and it
    // lives until exit.
    static SystemFileSystem instance;
    return instance;
}

IoResult<PathStatus> FileSystem::status(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(last_io_error());
    }
    return PathStatus{identity_of(st), S_ISREG(st.st_mode)};
}

IoResult<void> FileSystem::sync_folder(const std::filesystem::path& folder) {
    int fd = -1;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return std::unexpected(last_io_error());
    }
    // Closes the descriptor on every return below.
    const UniqueFd owned(fd);
    // EINVAL means this file system cannot sync a folder at all, so it counts as synced.
    if (::fsync(owned.get()) != 0 && errno != EINVAL) {
        return std::unexpected(last_io_error());
    }
    return {};
}

bool same_file(FileSystem& fs, const std::filesystem::path& a, const std::filesystem::path& b) {
    auto status_a = fs.status(a);
    auto status_b = fs.status(b);
    // regular is checked on a alone, since equal identities mean b is the same file; a failed stat
    // on either side gives false.
    if (!status_a || !status_b || status_a->identity != status_b->identity || !status_a->regular) {
        return false;
    }
    // Opening happens only after the regular-file check, so a FIFO is never opened; identities are
    // compared again because a path can be replaced between stat and open.
    auto file_a = fs.open_read(a);
    auto file_b = fs.open_read(b);
    if (!file_a || !file_b) {
        return false;
    }
    auto id_a = (*file_a)->identity();
    auto id_b = (*file_b)->identity();
    return id_a && id_b && *id_a == *id_b;
}

namespace detail {

IoResult<void> write_all_at(int fd, std::span<const std::byte> data, std::uint64_t offset,
                            PwriteFn pwrite_fn) {
    // Written as a subtraction so the sum cannot overflow: with offset equal to max_offset, one
    // byte gives 1 > 0 and EFBIG.
    if (offset > max_offset || data.size() > max_offset - offset) {
        return std::unexpected(io_error_from_errno(EFBIG));
    }
    while (!data.empty()) {
        const ssize_t n = pwrite_fn(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_io_error());
        }
        // A write of zero bytes with data left would loop forever, so it ends as WriteZero.
        if (n == 0) {
            return std::unexpected(
                io_error(IoErrorKind::WriteZero, "failed to write the whole buffer"));
        }
        // E.g. writing 100 of 300 bytes leaves 200 to write at offset + 100.
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// E.g. rename EINVAL followed by link EEXIST falls to the default case and is returned as the
// EEXIST error.
IoError link_after_rename_error(int rename_errno, int link_errno) {
    switch (link_errno) {
        case EPERM:  // what FAT and others answer when they have no hard links
        case EOPNOTSUPP:
        case ENOSYS:
            // Neither way can refuse to replace here.
            return IoError{IoErrorKind::Unsupported, rename_errno, {}};
        default:
            return io_error_from_errno(link_errno);
    }
}

}  // namespace detail

}  // namespace quillo::platform
