#pragma once
// A FileSystem for tests that passes every call to a real one, except the calls it was told to
// fail. Files it opens (and their duplicates) report to it, so "the third write" counts writes
// through every file of this file system together.

#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/file.h"

namespace quillo::platform {

enum class FaultOp : std::uint8_t {
    Create,
    Open,  // open_existing and open_read
    Write,
    Read,
    Sync,
    Length,
    Duplicate,
    Link,
    Rename,
    Remove,
    SetXattr,
    SetLength,
    SyncFolder,
    Status,  // status, exists and is_directory
    Count_,
};

struct Fault {
    std::uint64_t nth = 1;  // the nth call of the operation from now on fails; 1 is the next one
    int errnum = EIO;
    bool repeat = false;  // every call from the nth on fails
    // Writes only: this many leading bytes of the failing write reach the file first, as when a
    // disk fills up in the middle of a write.
    std::size_t written_before = 0;
};

class FaultFileSystem final : public FileSystem {
  public:
    explicit FaultFileSystem(FileSystem& inner = system_file_system());
    ~FaultFileSystem() override;

    void arm(FaultOp op, Fault fault);
    void disarm(FaultOp op);
    // Calls of the operation so far, failed ones included.
    [[nodiscard]] std::uint64_t calls(FaultOp op) const;

    IoResult<std::unique_ptr<File>> create_new(const std::filesystem::path& path) override;
    IoResult<std::unique_ptr<File>> open_existing(const std::filesystem::path& path) override;
    IoResult<std::unique_ptr<File>> open_read(const std::filesystem::path& path) override;
    IoResult<void> link(const std::filesystem::path& existing,
                        const std::filesystem::path& new_path) override;
    IoResult<void> rename_no_replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to) override;
    IoResult<void> remove(const std::filesystem::path& path) override;
    IoResult<void> sync_folder(const std::filesystem::path& folder) override;
    bool exists(const std::filesystem::path& path) override;
    bool is_directory(const std::filesystem::path& path) override;
    IoResult<PathStatus> status(const std::filesystem::path& path) override;
    IoResult<void> set_xattr(const std::filesystem::path& path, const std::string& name,
                             std::string_view value) override;
    IoResult<std::string> get_xattr(const std::filesystem::path& path,
                                    const std::string& name) override;

    struct State;

  private:
    FileSystem& inner_;
    std::shared_ptr<State> state_;
};

}  // namespace quillo::platform
