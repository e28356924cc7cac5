#pragma once
// A disk that fills up on cue under an SQLite database: a VFS over the system's default one
// whose writes answer SQLITE_FULL while the disk is full, as the data folder's disk answers
// once it has no space left; reads, locks and everything else go through. A store opened with
// uri() works through it, while every other file of the test stays on the real file system.
//
// fill() and free_space() may be called from any thread while connections use the VFS.

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace quillo::test {

class FullDiskVfs {
  public:
    // Registers a VFS of its own (never the default one).
    FullDiskVfs();
    // Unregisters it: every connection opened through it must be closed first.
    ~FullDiskVfs();
    FullDiskVfs(const FullDiskVfs&) = delete;
    FullDiskVfs& operator=(const FullDiskVfs&) = delete;

    // Every write from now on fails with SQLITE_FULL.
    void fill() { full_.store(true); }
    // Writes go through again.
    void free_space() { full_.store(false); }
    bool full() const { return full_.load(); }

    // The URI that opens `database` through this VFS.
    std::string uri(const std::filesystem::path& database) const;

    // The VFS this one passes everything to.
    sqlite3_vfs* base() const { return base_; }

  private:
    sqlite3_vfs* base_ = nullptr;
    std::string name_;
    sqlite3_vfs vfs_{};
    std::atomic<bool> full_{false};
};

}  // namespace quillo::test
