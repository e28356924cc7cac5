#pragma once
// The file layer: open files and the path operations that a download needs, behind interfaces so
// that tests can swap in a file system that fails on purpose (fault_file_system.h).
//
// A File is one open descriptor with read and write access. Writes are positioned, so one
// descriptor (or a duplicate of it) can be written at any offset without a shared cursor. A File
// may be used from one thread at a time; duplicates are independent objects and may live on other
// threads (the writer thread owns a duplicate of the partial file).
//
// The FileSystem makes Files and does the path operations. Its operations are safe to call from
// any thread. No operation ever replaces an existing file: create_new, link and
// rename_no_replace all fail with AlreadyExists when the target name is taken.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace quillo::platform {

// Which file a descriptor or a path names: two paths are the same file (hard links included)
// exactly when their identities are equal.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What a path's metadata says, read without opening the file.
struct PathStatus {
    FileIdentity identity;
    bool regular = false;
};

class File {
  public:
    virtual ~File() = default;

    // Writes all of data at offset, going on after short writes and interruptions. On an error
    // some leading part of data may have been written.
    [[nodiscard]] virtual IoResult<void> write_all_at(std::span<const std::byte> data,
                                                      std::uint64_t offset) = 0;
    // Reads up to buffer.size() bytes at offset; 0 at the end of the file.
    [[nodiscard]] virtual IoResult<std::size_t> read_at(std::span<std::byte> buffer,
                                                        std::uint64_t offset) = 0;
    // Makes the written data durable (fdatasync).
    [[nodiscard]] virtual IoResult<void> sync_data() = 0;
    [[nodiscard]] virtual IoResult<std::uint64_t> length() = 0;
    // Cuts or extends the file to `length` bytes (ftruncate); a transfer that starts over
    // empties its partial file so.
    [[nodiscard]] virtual IoResult<void> set_length(std::uint64_t length) = 0;
    // A second descriptor for the same open file (F_DUPFD_CLOEXEC).
    [[nodiscard]] virtual IoResult<std::unique_ptr<File>> duplicate() = 0;
    [[nodiscard]] virtual IoResult<FileIdentity> identity() = 0;
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Creates the file with read and write access; fails with AlreadyExists when the name is
    // taken, also by a dangling symbolic link.
    [[nodiscard]] virtual IoResult<std::unique_ptr<File>> create_new(
        const std::filesystem::path& path) = 0;
    // Opens an existing file with read and write access, never creating it.
    [[nodiscard]] virtual IoResult<std::unique_ptr<File>> open_existing(
        const std::filesystem::path& path) = 0;
    // Opens an existing file for reading; writes through it fail.
    [[nodiscard]] virtual IoResult<std::unique_ptr<File>> open_read(
        const std::filesystem::path& path) = 0;

    // A hard link named new_path to the file at existing.
    [[nodiscard]] virtual IoResult<void> link(const std::filesystem::path& existing,
                                              const std::filesystem::path& new_path) = 0;
    // Moves from to to, failing with AlreadyExists instead of replacing a file at to. Where the
    // file system cannot refuse atomically, a hard link and an unlink do the move; where it has
    // no hard links either, the move fails with Unsupported.
    [[nodiscard]] virtual IoResult<void> rename_no_replace(const std::filesystem::path& from,
                                                           const std::filesystem::path& to) = 0;
    // Deletes a file (not a folder).
    [[nodiscard]] virtual IoResult<void> remove(const std::filesystem::path& path) = 0;
    // Makes the folder's entries durable (fsync of the folder opened O_DIRECTORY): a name
    // created, linked, renamed or removed in it survives a power loss once this returns. A file
    // system that cannot sync a folder at all (fsync gives EINVAL) has nothing more to offer
    // and counts as synced.
    [[nodiscard]] virtual IoResult<void> sync_folder(const std::filesystem::path& folder);

    // Whether the path's metadata can be read, following links; any failure counts as absent.
    [[nodiscard]] virtual bool exists(const std::filesystem::path& path) = 0;
    // Whether the path names a folder, following links; any failure counts as no.
    [[nodiscard]] virtual bool is_directory(const std::filesystem::path& path) = 0;
    // The metadata of the file a path names, following links (stat). Nothing is opened, so a
    // FIFO or a device at the path cannot block the caller.
    [[nodiscard]] virtual IoResult<PathStatus> status(const std::filesystem::path& path);

    // Extended attributes of a file, following links (name with its namespace, "user.…").
    [[nodiscard]] virtual IoResult<void> set_xattr(const std::filesystem::path& path,
                                                   const std::string& name,
                                                   std::string_view value) = 0;
    [[nodiscard]] virtual IoResult<std::string> get_xattr(const std::filesystem::path& path,
                                                          const std::string& name) = 0;
};

// The operating system's file system. Lives for the whole process.
FileSystem& system_file_system();

// Whether both paths name the same regular file and can be opened. The identities are
// compared from the metadata first, and only regular files are opened: opening a FIFO that a
// stored path happens to name would block.
[[nodiscard]] bool same_file(FileSystem& fs, const std::filesystem::path& a,
                             const std::filesystem::path& b);

namespace detail {

// The loop behind File::write_all_at, with the system call passed in so that tests can make it
// write short or be interrupted.
using PwriteFn = ssize_t (*)(int fd, const void* data, std::size_t size, off_t offset);
[[nodiscard]] IoResult<void> write_all_at(int fd, std::span<const std::byte> data,
                                          std::uint64_t offset, PwriteFn pwrite_fn);

// The failure of a no-replace move on a file system that cannot refuse a replacing rename
// (renameat2 gave rename_errno), whose hard link gave link_errno instead: a taken name stays
// AlreadyExists; a link refused because this file system has no hard links is Unsupported,
// with the rename's text; any other link failure (a full disk, a quota, an I/O error) is that
// failure itself.
[[nodiscard]] IoError link_after_rename_error(int rename_errno, int link_errno);

}  // namespace detail

}  // namespace quillo::platform
