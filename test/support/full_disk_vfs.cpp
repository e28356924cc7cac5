/*
 * Wraps SQLite's default VFS so that file writes can be refused with SQLITE_FULL on demand. The
 * registered sqlite3_vfs forwards every call to the wrapped one. Its xOpen also places the wrapped
 * file record inside a larger record of its own and installs file_methods on it. Those methods
 * forward to the inner record, and file_write checks the owning FullDiskVfs's flag first. Each
 * instance registers under its own numbered name, and uri builds a file: URI that selects it.
 */
#include "test/support/full_disk_vfs.h"

#include <cstdint>
#include <stdexcept>

namespace quillo::test {

namespace {

// Our file record, with the default VFS's own record right behind it.
struct File {
    // Must stay first, so the sqlite3_file pointer SQLite passes can be cast back to File.
    sqlite3_file base;
    // The FullDiskVfs whose full() flag file_write reads.
    FullDiskVfs* owner;
    // Points just past this record, into the space that szOsFile reserves for the wrapped VFS's
    // own record.
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* file) {
    return reinterpret_cast<File*>(file)->real;
}

const sqlite3_io_methods& real_methods(sqlite3_file* file) {
    return *real_of(file)->pMethods;
}

FullDiskVfs* owner_of(sqlite3_vfs* vfs) {
    return static_cast<FullDiskVfs*>(vfs->pAppData);
}

sqlite3_vfs* base_of(sqlite3_vfs* vfs) {
    return owner_of(vfs)->base();
}

int file_close(sqlite3_file* file) {
    return real_methods(file).xClose(real_of(file));
}
int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return real_methods(file).xRead(real_of(file), buffer, amount, offset);
}
int file_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    // Only xWrite checks the flag, so truncate, sync and shared-memory calls still go through
    // while full.
    if (reinterpret_cast<File*>(file)->owner->full()) {
        return SQLITE_FULL;
    }
    return real_methods(file).xWrite(real_of(file), buffer, amount, offset);
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
    return real_methods(file).xTruncate(real_of(file), size);
}
int file_sync(sqlite3_file* file, int flags) {
    return real_methods(file).xSync(real_of(file), flags);
}
int file_size(sqlite3_file* file, sqlite3_int64* size) {
    return real_methods(file).xFileSize(real_of(file), size);
}
int file_lock(sqlite3_file* file, int level) {
    return real_methods(file).xLock(real_of(file), level);
}
int file_unlock(sqlite3_file* file, int level) {
    return real_methods(file).xUnlock(real_of(file), level);
}
int file_check_reserved(sqlite3_file* file, int* reserved) {
    return real_methods(file).xCheckReservedLock(real_of(file), reserved);
}
int file_control(sqlite3_file* file, int op, void* arg) {
    return real_methods(file).xFileControl(real_of(file), op, arg);
}
int file_sector_size(sqlite3_file* file) {
    return real_methods(file).xSectorSize(real_of(file));
}
int file_device(sqlite3_file* file) {
    return real_methods(file).xDeviceCharacteristics(real_of(file));
}
int file_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return real_methods(file).xShmMap(real_of(file), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return real_methods(file).xShmLock(real_of(file), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* file) {
    real_methods(file).xShmBarrier(real_of(file));
}
int file_shm_unmap(sqlite3_file* file, int remove) {
    return real_methods(file).xShmUnmap(real_of(file), remove);
}
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return real_methods(file).xFetch(real_of(file), offset, amount, out);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return real_methods(file).xUnfetch(real_of(file), offset, page);
}

// Version 3 includes the shared-memory and memory-map entries, and each of them forwards.
const sqlite3_io_methods file_methods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* ours = reinterpret_cast<File*>(file);
    // Both method pointers start null, so if the wrapped open fails without setting its methods,
    // SQLite finds no methods to close.
    ours->base.pMethods = nullptr;
    // ours + 1 is the first byte after File; the szOsFile set in the constructor makes each
    // allocation large enough for the wrapped record there.
    ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
    ours->real->pMethods = nullptr;
    ours->owner = nullptr;
    const int rc = base_of(vfs)->xOpen(base_of(vfs), name, ours->real, flags, out_flags);
    // The forwarding methods are installed exactly when the wrapped open set its own, so a later
    // close reaches the inner file even if the open reported an error.
    if (ours->real->pMethods != nullptr) {
        ours->owner = owner_of(vfs);
        ours->base.pMethods = &file_methods;
    }
    return rc;
}
int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    return base_of(vfs)->xDelete(base_of(vfs), name, sync_dir);
}
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return base_of(vfs)->xAccess(base_of(vfs), name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return base_of(vfs)->xFullPathname(base_of(vfs), name, size, out);
}
void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) {
    return base_of(vfs)->xDlOpen(base_of(vfs), name);
}
void vfs_dl_error(sqlite3_vfs* vfs, int size, char* out) {
    base_of(vfs)->xDlError(base_of(vfs), size, out);
}
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return base_of(vfs)->xDlSym(base_of(vfs), handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* handle) {
    base_of(vfs)->xDlClose(base_of(vfs), handle);
}
int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) {
    return base_of(vfs)->xRandomness(base_of(vfs), size, out);
}
int vfs_sleep(sqlite3_vfs* vfs, int microseconds) {
    return base_of(vfs)->xSleep(base_of(vfs), microseconds);
}
int vfs_current_time(sqlite3_vfs* vfs, double* out) {
    return base_of(vfs)->xCurrentTime(base_of(vfs), out);
}
int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) {
    return base_of(vfs)->xGetLastError(base_of(vfs), size, out);
}
int vfs_current_time_64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return base_of(vfs)->xCurrentTimeInt64(base_of(vfs), out);
}

// Counts every FullDiskVfs ever made, giving each a distinct registered name; it is atomic so
// instances can be built on different threads.
std::atomic<int> vfs_count{0};

}  // namespace

FullDiskVfs::FullDiskVfs()
    : base_(sqlite3_vfs_find(nullptr)), name_("quillo-full-disk-" + std::to_string(++vfs_count)) {
    // Version 2 is required because xCurrentTimeInt64 is forwarded without a check.
    if (base_ == nullptr || base_->iVersion < 2) {
        throw std::runtime_error("no default SQLite VFS to wrap");
    }
    // Declaring version 2 keeps SQLite from reading the version 3 system-call entries, which stay
    // null.
    vfs_.iVersion = 2;
    // Room for File followed by the wrapped record: on a 64-bit system File is three pointers, 24
    // bytes, so a wrapped size of 120 gives 144.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.mxPathname = base_->mxPathname;
    vfs_.zName = name_.c_str();
    // The forwarding functions reach this object through pAppData, so it must not move while
    // registered; with copying deleted and no move declared, it cannot.
    vfs_.pAppData = this;
    vfs_.xOpen = vfs_open;
    vfs_.xDelete = vfs_delete;
    vfs_.xAccess = vfs_access;
    vfs_.xFullPathname = vfs_full_pathname;
    vfs_.xDlOpen = vfs_dl_open;
    vfs_.xDlError = vfs_dl_error;
    vfs_.xDlSym = vfs_dl_sym;
    vfs_.xDlClose = vfs_dl_close;
    vfs_.xRandomness = vfs_randomness;
    vfs_.xSleep = vfs_sleep;
    vfs_.xCurrentTime = vfs_current_time;
    vfs_.xGetLastError = vfs_last_error;
    vfs_.xCurrentTimeInt64 = vfs_current_time_64;
    // The second argument 0 leaves the default VFS unchanged.
    if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) {
        throw std::runtime_error("cannot register the SQLite VFS " + name_);
    }
}

FullDiskVfs::~FullDiskVfs() {
    sqlite3_vfs_unregister(&vfs_);
}

std::string FullDiskVfs::uri(const std::filesystem::path& database) const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text = "file:";
    // absolute keeps the URI from depending on the current working directory.
    for (const unsigned char c : std::filesystem::absolute(database).string()) {
        // Every other byte is percent-encoded, so a '?' or '#' in the path cannot end the filename
        // part: "a b" becomes "a%20b".
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.' ||
                           c == '~';
        if (plain) {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += hex[c >> 4];
            text += hex[c & 0xf];
        }
    }
    // The vfs parameter takes effect only when the connection is opened with URI filenames
    // enabled.
    return text + "?vfs=" + name_;
}

}  // namespace quillo::test
