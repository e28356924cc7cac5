#include "store/schema.h"

#include <string>

namespace quillo::store::detail {

// The array is static constexpr and its views point at string literals, so the returned reference
// stays valid for the whole program.
const std::array<std::string_view, current_schema_version>& schema_scripts() {
    static constexpr std::array<std::string_view, current_schema_version> scripts = {
        R"sql(
CREATE TABLE downloads (
    id TEXT PRIMARY KEY,
    url TEXT NOT NULL,
    dest_dir TEXT NOT NULL,
    requested_name TEXT,
    state TEXT NOT NULL,
    reason TEXT,
    name TEXT,
    final_url TEXT,
    partial_path TEXT,
    final_path TEXT,
    total_bytes INTEGER,
    durable_bytes INTEGER NOT NULL DEFAULT 0,
    strong_etag TEXT,
    max_workers INTEGER,
    expected_sha256 TEXT,
    actual_sha256 TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX downloads_state ON downloads(state);
CREATE TABLE segments (
    download_id TEXT NOT NULL REFERENCES downloads(id) ON DELETE CASCADE,
    idx INTEGER NOT NULL,
    start INTEGER NOT NULL,
    end_exclusive INTEGER NOT NULL,
    durable_offset INTEGER NOT NULL,
    PRIMARY KEY (download_id, idx)
);
CREATE TABLE finalizations (
    download_id TEXT PRIMARY KEY REFERENCES downloads(id) ON DELETE CASCADE,
    partial_path TEXT NOT NULL,
    final_path TEXT NOT NULL
);
)sql",
        R"sql(
ALTER TABLE downloads ADD COLUMN priority INTEGER NOT NULL DEFAULT 1;
ALTER TABLE downloads ADD COLUMN rate_limit INTEGER;
ALTER TABLE downloads ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE downloads ADD COLUMN retry_at INTEGER;
CREATE INDEX downloads_queue ON downloads(state, priority, created_at);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql",
        R"sql(
CREATE TABLE secrets (
    download_id TEXT PRIMARY KEY REFERENCES downloads(id) ON DELETE CASCADE,
    scope_origin TEXT NOT NULL,
    encrypted_payload BLOB NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE handoffs (
    idempotency_key TEXT PRIMARY KEY,
    download_id TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX handoffs_age ON handoffs(created_at);
)sql",
        R"sql(
ALTER TABLE downloads ADD COLUMN media_format TEXT;
)sql",
        // The list is read in this order on every change the page hears of; without the index
        // each read sorted the whole table, whole rows included.
        R"sql(
CREATE INDEX downloads_listing ON downloads(created_at DESC, id);
)sql",
    };
    return scripts;
}

namespace {

Result<std::int64_t> read_user_version(sqlite3* db) {
    auto stmt = Statement::prepare(db, "PRAGMA user_version");
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    auto row = stmt->step();
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    // A step that finishes without a row becomes an error here, because integer() must only read a
    // statement that has a current row.
    if (!*row) {
        return std::unexpected(StoreError::sql(SQLITE_ERROR, "user_version returned no row"));
    }
    return stmt->integer("user_version");
}

// Runs one script and records its version in the same transaction, so a file is always at
// a whole version.
Result<void> run_script(sqlite3* db, std::int64_t version, std::string_view script) {
    // If either the script or the version stamp fails, the rollback undoes both. The next start
    // then runs this same script again from its beginning.
    if (auto begun = execute(db, "BEGIN DEFERRED"); !begun) {
        return begun;
    }
    const std::string text(script);
    // The version is our own number, not a caller value; PRAGMAs take no parameters.
    const std::string set_version = "PRAGMA user_version = " + std::to_string(version);
    auto applied = execute(db, text.c_str());
    if (applied) {
        applied = execute(db, set_version.c_str());
    }
    if (!applied) {
        rollback_if_open(db);
        return applied;
    }
    // If COMMIT fails and leaves the transaction open, the rollback closes it. After a successful
    // COMMIT, autocommit is back on and the rollback does nothing.
    auto committed = execute(db, "COMMIT");
    rollback_if_open(db);
    return committed;
}

}  // namespace

Result<Connection> migrate(Connection db, std::chrono::milliseconds busy_timeout) {
    sqlite3* raw = db.get();
    // These run before the version check, so they apply even when no script is needed.
    // foreign_keys = ON is what lets the ON DELETE CASCADE clauses remove segments, finalizations
    // and secrets together with their download.
    for (const char* pragma :
         {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON",
          "PRAGMA cache_size = -16384"}) {
        if (auto done = execute(raw, pragma); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    // SQLite waits up to this many milliseconds on a locked file before it returns busy.
    if (sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count())) != SQLITE_OK) {
        return std::unexpected(last_error(raw));
    }
    auto version = read_user_version(raw);
    if (!version) {
        return std::unexpected(std::move(version.error()));
    }
    // A file written by newer code is left untouched: scripts are only appended, so this code
    // cannot know what a higher version holds.
    if (*version > current_schema_version) {
        return std::unexpected(StoreError::too_new(*version));
    }
    if (*version < 0) {
        // No release ever wrote a negative version; there is no script to resume from.
        return std::unexpected(
            StoreError::sql(SQLITE_CORRUPT, "invalid schema version " + std::to_string(*version)));
    }
    const auto& scripts = schema_scripts();
    // Example: a file at version 2 runs i = 3, 4, 5, which are scripts[2], scripts[3] and
    // scripts[4]. At version 5 the loop runs zero times.
    for (std::int64_t i = *version + 1; i <= current_schema_version; ++i) {
        if (auto done = run_script(raw, i, scripts[static_cast<std::size_t>(i - 1)]); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    return db;
}

}  // namespace quillo::store::detail
