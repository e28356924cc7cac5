/*
 * Opens the SQLite file and wraps it in a Store, retrying opens that fail for a reason that may
 * pass. open_store opens a connection and hands it to detail::migrate. On success the raw handle
 * moves into a new Store, whose destructor closes it. A Sql error whose primary code is busy,
 * locked or I/O is retried after a pause, up to six attempts in all; any other error is returned
 * at once.
 */
#include "store/store.h"

#include <sqlite3.h>

#include <thread>

#include "store/schema.h"
#include "store/sql.h"

namespace quillo::store {
namespace {

constexpr int open_attempts = 6;
constexpr std::chrono::milliseconds pause_between_attempts{200};

bool worth_retrying(const StoreError& error) {
    if (error.kind != StoreErrorKind::Sql) {
        return false;
    }
    const int primary = error.primary_sql_code();
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_IOERR;
}

// SQLite reads the path as a NUL-terminated C string, so a path with an embedded NUL would be cut
// short and open another file; it is refused with CANTOPEN instead.
detail::Result<detail::Connection> open_connection(const std::filesystem::path& path) {
    const std::string& name = path.native();
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(
            StoreError::sql(SQLITE_CANTOPEN, "database path cannot be passed to SQLite"));
    }
    sqlite3* raw = nullptr;
    // The store's own mutex serializes every use, so SQLite's per-connection one is not needed.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    // The handle is owned at once because sqlite3_open_v2 can hand back a connection even when it
    // fails, and that connection still has to be closed on the error return.
    detail::Connection db(raw);
    if (rc != SQLITE_OK) {
        return std::unexpected(raw != nullptr ? detail::last_error(raw)
                                              : StoreError::sql(rc, sqlite3_errstr(rc)));
    }
    // Errors then carry extended codes, which worth_retrying reduces to their primary code.
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

}  // namespace

Store::Store(sqlite3* db, StoreOptions options) : db_(db), options_(std::move(options)) {}

Store::~Store() {
    sqlite3_close_v2(db_);
}

std::int64_t Store::now() const {
    return now_unix_ms(*options_.clock);
}

StoreResult<std::unique_ptr<Store>> open_store(const std::filesystem::path& path,
                                               StoreOptions options) {
    for (int attempt = 0;; ++attempt) {
        auto opened = open_connection(path);
        auto migrated =
            opened ? detail::migrate(std::move(*opened), options.busy_timeout) : std::move(opened);
        if (migrated) {
            sqlite3* db = migrated->release();
            return std::unique_ptr<Store>(new Store(db, std::move(options)));
        }
        // With open_attempts at 6, attempts 0 through 5 run, and a failure on attempt 5 gives 5 +
        // 1 >= 6 and returns. That makes six tries with five pauses.
        if (!worth_retrying(migrated.error()) || attempt + 1 >= open_attempts) {
            return std::unexpected(std::move(migrated.error()));
        }
        if (options.wait_before_retry) {
            options.wait_before_retry(pause_between_attempts);
        } else {
            std::this_thread::sleep_for(pause_between_attempts);
        }
    }
}

}  // namespace quillo::store
