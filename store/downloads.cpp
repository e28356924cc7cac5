// Store operations on single rows of the downloads table.

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "store/download_row.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/values.h"

namespace quillo::store {

using detail::Result;
using detail::Statement;

namespace detail {

// Looks up each of the 23 columns by name, once per statement. The first column that is missing
// fails the whole call through QUILLO_STORE_ASSIGN, and the remaining fields are left unset.
Result<DownloadColumns> DownloadColumns::of(const Statement& statement) {
    DownloadColumns c{};
    // Each entry pairs a field of c with its column name. Adding a column therefore takes one
    // entry here and one field in DownloadColumns.
    const std::pair<int*, std::string_view> wanted[] = {
        {&c.id, "id"},
        {&c.url, "url"},
        {&c.dest_dir, "dest_dir"},
        {&c.requested_name, "requested_name"},
        {&c.state, "state"},
        {&c.reason, "reason"},
        {&c.name, "name"},
        {&c.final_url, "final_url"},
        {&c.partial_path, "partial_path"},
        {&c.final_path, "final_path"},
        {&c.total_bytes, "total_bytes"},
        {&c.durable_bytes, "durable_bytes"},
        {&c.strong_etag, "strong_etag"},
        {&c.max_workers, "max_workers"},
        {&c.expected_sha256, "expected_sha256"},
        {&c.actual_sha256, "actual_sha256"},
        {&c.priority, "priority"},
        {&c.rate_limit, "rate_limit"},
        {&c.attempts, "attempts"},
        {&c.retry_at, "retry_at"},
        {&c.created_at, "created_at"},
        {&c.updated_at, "updated_at"},
        {&c.media_format, "media_format"},
    };
    for (const auto& [slot, name] : wanted) {
        QUILLO_STORE_ASSIGN(*slot, statement.column_index(name));
    }
    return c;
}

Result<DownloadRowView> read_download_row_view(const Statement& row, const DownloadColumns& c) {
    DownloadRowView r;
    // The id is read as text and must parse as a UUID. A malformed id is reported as a range error
    // on "id", not as a SQL error.
    QUILLO_STORE_ASSIGN(const std::string_view id_text, row.text_view_at(c.id));
    const auto id = base::Uuid::parse(id_text);
    if (!id) {
        return std::unexpected(StoreError::range("id"));
    }
    r.id = *id;
    QUILLO_STORE_ASSIGN(r.url, row.text_view_at(c.url));
    QUILLO_STORE_ASSIGN(r.dest_dir, row.text_view_at(c.dest_dir));
    QUILLO_STORE_ASSIGN(r.requested_name, row.optional_text_view_at(c.requested_name));
    // State is stored as its name. parse_state turns an unknown name into a State error, and that
    // error ends the read.
    QUILLO_STORE_ASSIGN(const std::string_view state, row.text_view_at(c.state));
    QUILLO_STORE_ASSIGN(r.state, parse_state(state));
    QUILLO_STORE_ASSIGN(r.reason, row.optional_text_view_at(c.reason));
    QUILLO_STORE_ASSIGN(r.name, row.optional_text_view_at(c.name));
    QUILLO_STORE_ASSIGN(r.final_url, row.optional_text_view_at(c.final_url));
    QUILLO_STORE_ASSIGN(r.partial_path, row.optional_text_view_at(c.partial_path));
    QUILLO_STORE_ASSIGN(r.final_path, row.optional_text_view_at(c.final_path));
    QUILLO_STORE_ASSIGN(const auto total, row.optional_integer_at(c.total_bytes));
    // from_column turns the signed stored number into the unsigned field and reports any failure
    // under the label it is given.
    QUILLO_STORE_ASSIGN(r.total_bytes, from_column(total, "byte count"));
    QUILLO_STORE_ASSIGN(const auto durable, row.integer_at(c.durable_bytes));
    QUILLO_STORE_ASSIGN(r.durable_bytes, from_column(durable, "byte count"));
    QUILLO_STORE_ASSIGN(r.strong_etag, row.optional_text_view_at(c.strong_etag));
    QUILLO_STORE_ASSIGN(const auto workers, row.optional_integer_at(c.max_workers));
    QUILLO_STORE_ASSIGN(r.max_workers, from_column(workers, "max_workers"));
    QUILLO_STORE_ASSIGN(r.expected_sha256, row.optional_text_view_at(c.expected_sha256));
    QUILLO_STORE_ASSIGN(r.actual_sha256, row.optional_text_view_at(c.actual_sha256));
    QUILLO_STORE_ASSIGN(const auto priority, row.integer_at(c.priority));
    // Priority cannot fail to read, because priority_from_number maps every unknown number to
    // Normal.
    r.priority = priority_from_number(priority);
    QUILLO_STORE_ASSIGN(const auto rate, row.optional_integer_at(c.rate_limit));
    QUILLO_STORE_ASSIGN(r.rate_limit, from_column(rate, "byte count"));
    QUILLO_STORE_ASSIGN(const auto attempts, row.integer_at(c.attempts));
    // The column holds 64 bits but the field holds 32. A negative value, or one above 4294967295,
    // is refused rather than truncated.
    if (attempts < 0 || attempts > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(StoreError::range("attempts"));
    }
    r.attempts = static_cast<std::uint32_t>(attempts);
    // retry_at, created_at and updated_at stay signed milliseconds, so they need no conversion.
    QUILLO_STORE_ASSIGN(r.retry_at, row.optional_integer_at(c.retry_at));
    QUILLO_STORE_ASSIGN(r.created_at, row.integer_at(c.created_at));
    QUILLO_STORE_ASSIGN(r.updated_at, row.integer_at(c.updated_at));
    QUILLO_STORE_ASSIGN(r.media_format, row.optional_text_view_at(c.media_format));
    return r;
}

// Looks the columns up again on every call, which suits single-row reads. visit_download_rows
// instead keeps one lookup across all its rows.
Result<DownloadRecord> read_download_row(const Statement& row) {
    QUILLO_STORE_ASSIGN(const DownloadColumns columns, DownloadColumns::of(row));
    QUILLO_STORE_ASSIGN(const DownloadRowView view, read_download_row_view(row, columns));
    // The copy is needed because the view's texts belong to the statement and are valid only until
    // its next step.
    return to_record(view);
}

}  // namespace detail

// Takes the lock and delegates. Callers that already hold mutex_, such as insert_download with
// extras, call get_download_locked directly.
StoreResult<std::optional<DownloadRecord>> Store::get_download(const base::Uuid& id) const {
    std::lock_guard lock(mutex_);
    return get_download_locked(id);
}

StoreResult<std::optional<DownloadRecord>> Store::get_download_locked(const base::Uuid& id) const {
    QUILLO_STORE_ASSIGN(auto stmt,
                        Statement::prepare(db_, "SELECT * FROM downloads WHERE id = ?1"));
    stmt.bind(1, id.to_string());
    // No row means there is no such download. That is a successful empty result, not an error.
    QUILLO_STORE_ASSIGN(const bool found, stmt.step());
    if (!found) {
        return std::optional<DownloadRecord>();
    }
    QUILLO_STORE_ASSIGN(auto record, detail::read_download_row(stmt));
    return record;
}

// Streams rows to the visitor, newest first with ties ordered by id, without copying their texts.
// Each view is valid only during its own visit call. The lock is held for the whole walk,
// including every call to visit.
StoreResult<void> Store::visit_download_rows(
    const std::function<void(const DownloadRowView&)>& visit) const {
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(
        auto stmt, Statement::prepare(db_, "SELECT * FROM downloads ORDER BY created_at DESC, id"));
    std::optional<detail::DownloadColumns> columns;
    for (;;) {
        QUILLO_STORE_ASSIGN(const bool more, stmt.step());
        if (!more) {
            return {};
        }
        // The columns are looked up on the first row only and reused for every later row.
        if (!columns) {
            QUILLO_STORE_ASSIGN(columns, detail::DownloadColumns::of(stmt));
        }
        // A row that fails to read ends the walk with that error. Rows visited before it have
        // already been handed to the visitor.
        QUILLO_STORE_ASSIGN(const DownloadRowView row, detail::read_download_row_view(stmt, *columns));
        visit(row);
    }
}

// A count query returns one row. The empty check and the clamp at zero only guard the conversion
// to size_t.
StoreResult<std::size_t> Store::count_downloads() const {
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(auto stmt, Statement::prepare(db_, "SELECT count(*) FROM downloads"));
    QUILLO_STORE_ASSIGN(const bool found, stmt.step());
    if (!found) {
        return std::size_t{0};
    }
    QUILLO_STORE_ASSIGN(const std::int64_t n, stmt.integer_at(0));
    return static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
}

// The count and the walk take the lock separately, so a row added between them just makes the
// vector grow past what was reserved. The count serves only as a size hint.
StoreResult<std::vector<DownloadRecord>> Store::list_download_rows() const {
    std::vector<DownloadRecord> rows;
    // Sized first: growing a vector of large records step by step moves every record several
    // times into fresh memory, which costs more than reading the rows.
    QUILLO_STORE_ASSIGN(const std::size_t count, count_downloads());
    rows.reserve(count);
    QUILLO_STORE_CHECK(
        visit_download_rows([&rows](const DownloadRowView& row) { rows.push_back(to_record(row)); }));
    return rows;
}

// Writes one new row; the caller must hold mutex_. Columns not named in the INSERT are left to the
// table's own definition.
StoreResult<void> Store::insert_row_locked(const base::Uuid& id, const NewDownload& download,
                                           std::int64_t created) {
    const std::string dest_dir = detail::path_text(download.dest_dir);
    // start picks either "queued" or "paused" with "Not started". A failed_reason then overrides
    // both, so start false together with a failed_reason inserts the row as "failed" with that
    // reason.
    std::string_view state = download.start ? "queued" : "paused";
    std::optional<std::string_view> reason =
        download.start ? std::nullopt : std::optional<std::string_view>("Not started");
    if (download.failed_reason) {
        state = "failed";
        reason = *download.failed_reason;
    }
    // Both limits are checked before the statement is prepared, so an out-of-range value returns
    // before anything is written.
    QUILLO_STORE_ASSIGN(const auto rate_limit,
                        detail::to_column(download.rate_limit, "byte count"));
    // A count beyond SQLite's signed range would be stored negative and make every later
    // read of the row fail, so it is refused before anything is written.
    QUILLO_STORE_ASSIGN(const auto max_workers,
                        detail::to_column(download.max_workers, "max_workers"));
    // ?11 is bound once and used for both created_at and updated_at, so a new row starts with the
    // two times equal.
    QUILLO_STORE_ASSIGN(
        auto stmt,
        Statement::prepare(
            db_,
            R"sql(INSERT INTO downloads (id, url, dest_dir, requested_name, state, reason, max_workers,
                expected_sha256, priority, rate_limit, created_at, updated_at, media_format)
             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, ?12))sql"));
    return stmt.bind(1, id.to_string())
        .bind(2, download.url)
        .bind(3, dest_dir)
        .bind(4, download.requested_name)
        .bind(5, state)
        .bind(6, reason)
        .bind(7, max_workers)
        .bind(8, download.expected_sha256)
        .bind(9, priority_number(download.priority))
        .bind(10, rate_limit)
        .bind(11, created)
        .bind(12, download.media_format)
        .run();
}

// The row is written under one lock hold and read back under another, so another thread can change
// or delete it in between. A row that has vanished is reported as SQLITE_NOTFOUND.
StoreResult<DownloadRecord> Store::insert_download(const NewDownload& download) {
    const base::Uuid id = base::Uuid::random_v4();
    const std::int64_t created = now();
    {
        std::lock_guard lock(mutex_);
        QUILLO_STORE_CHECK(insert_row_locked(id, download, created));
    }
    QUILLO_STORE_ASSIGN(auto stored, get_download(id));
    if (!stored) {
        return std::unexpected(StoreError::sql(SQLITE_NOTFOUND, "query returned no rows"));
    }
    return std::move(*stored);
}

// Inserts the row, its sealed headers and its handoff record in one transaction, with sealing done
// before the lock is taken. If the handoff key is already recorded, the earlier download's id is
// returned without inserting anything, and inserted is left at its default.
StoreResult<AddedDownload> Store::insert_download(const NewDownload& download,
                                                  const DownloadExtras& extras) {
    std::optional<platform::SecretBytes> sealed;
    if (!extras.headers.empty()) {
        QUILLO_STORE_ASSIGN(sealed, seal_headers(extras.headers));
    }
    const base::Uuid id = base::Uuid::random_v4();
    const std::int64_t created = now();

    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(auto tx, detail::Transaction::begin(db_));
    if (extras.handoff_key) {
        // The handoff lookup and the handoff recording both run under the same lock hold and
        // transaction. Two calls with the same key on this Store therefore cannot both insert a
        // row.
        QUILLO_STORE_ASSIGN(const auto earlier, find_handoff_locked(*extras.handoff_key, created));
        if (earlier) {
            return AddedDownload{.id = *earlier};
        }
    }
    QUILLO_STORE_CHECK(insert_row_locked(id, download, created));
    if (sealed) {
        QUILLO_STORE_CHECK(save_secret_locked(id, extras.scope_origin, *sealed, created));
    }
    if (extras.handoff_key) {
        QUILLO_STORE_CHECK(record_handoff_locked(*extras.handoff_key, id, created));
    }
    // Uses the locked variant of the read, since mutex_ is already held here.
    QUILLO_STORE_ASSIGN(auto stored, get_download_locked(id));
    if (!stored) {
        return std::unexpected(StoreError::sql(SQLITE_NOTFOUND, "query returned no rows"));
    }
    // The commit comes only after the row has been read back, so the missing-row return above
    // happens before any commit.
    QUILLO_STORE_CHECK(tx.commit());
    return AddedDownload{.id = id, .inserted = std::move(*stored)};
}

StoreResult<void> Store::delete_download(const base::Uuid& id) {
    // A single id becomes a span of length one, so one delete takes the same transaction path as a
    // batch.
    return delete_downloads(std::span(&id, 1));
}

// All the deletes commit together. An id with no row deletes nothing and is not treated as an
// error.
StoreResult<void> Store::delete_downloads(std::span<const base::Uuid> ids) {
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(auto tx, detail::Transaction::begin(db_));
    QUILLO_STORE_ASSIGN(auto stmt, Statement::prepare(db_, "DELETE FROM downloads WHERE id = ?1"));
    for (const base::Uuid& id : ids) {
        QUILLO_STORE_CHECK(stmt.bind(1, id.to_string()).run());
        // reset lets the one prepared statement be bound and run again for the next id.
        stmt.reset();
    }
    return tx.commit();
}

StoreResult<std::vector<base::Uuid>> Store::queued_ids() const {
    std::lock_guard lock(mutex_);
    // Queued downloads in start order: highest priority first (High is stored as 2), then oldest
    // first, then by id, so that equal rows keep a fixed order.
    QUILLO_STORE_ASSIGN(auto stmt,
                        Statement::prepare(db_,
                                           "SELECT id FROM downloads WHERE state = 'queued' "
                                           "ORDER BY priority DESC, created_at, id"));
    std::vector<base::Uuid> ids;
    for (;;) {
        QUILLO_STORE_ASSIGN(const bool more, stmt.step());
        if (!more) {
            return ids;
        }
        QUILLO_STORE_ASSIGN(const std::string text, stmt.text("id"));
        const auto id = base::Uuid::parse(text);
        // One id that does not parse fails the whole list; the row is not skipped.
        if (!id) {
            return std::unexpected(StoreError::range("id"));
        }
        ids.push_back(*id);
    }
}

// Sets the state and reason whatever the current state is. A missing id changes nothing and still
// succeeds, and a null reason clears the stored one.
StoreResult<void> Store::set_state(const base::Uuid& id, DownloadState state,
                                   std::optional<std::string_view> reason) {
    const std::int64_t updated = now();
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(
        auto stmt,
        Statement::prepare(
            db_, "UPDATE downloads SET state = ?2, reason = ?3, updated_at = ?4 WHERE id = ?1"));
    return stmt.bind(1, id.to_string())
        .bind(2, state_name(state))
        .bind(3, reason)
        .bind(4, updated)
        .run();
}

// Compare-and-set on the state: the update applies only while the row is still in `from`. Two
// callers racing on the same transition therefore get true at most once between them.
StoreResult<bool> Store::set_state_if(const base::Uuid& id, DownloadState from, DownloadState state,
                                      std::optional<std::string_view> reason) {
    const std::int64_t updated = now();
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(auto stmt,
                        Statement::prepare(db_, R"sql(UPDATE downloads SET state = ?2, reason = ?3,
                updated_at = ?4 WHERE id = ?1 AND state = ?5)sql"));
    QUILLO_STORE_CHECK(stmt.bind(1, id.to_string())
                           .bind(2, state_name(state))
                           .bind(3, reason)
                           .bind(4, updated)
                           .bind(5, state_name(from))
                           .run());
    // Read under the same lock hold, so sqlite3_changes counts the rows of this statement and of
    // no other.
    return sqlite3_changes(db_) > 0;
}

// Moves the row to "waiting_retry" and sets the attempt count, retry time and reason in one
// statement. The count widens to int64 without loss.
StoreResult<void> Store::schedule_retry(const base::Uuid& id, std::uint32_t attempts,
                                        std::int64_t retry_at_unix_ms, std::string_view reason) {
    const std::int64_t updated = now();
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(
        auto stmt,
        Statement::prepare(
            db_, R"sql(UPDATE downloads SET state = ?2, attempts = ?3, retry_at = ?4, reason = ?5,
                updated_at = ?6 WHERE id = ?1)sql"));
    return stmt.bind(1, id.to_string())
        .bind(2, state_name(DownloadState::WaitingRetry))
        .bind(3, std::int64_t{attempts})
        .bind(4, retry_at_unix_ms)
        .bind(5, reason)
        .bind(6, updated)
        .run();
}

// Clears the retry bookkeeping only; state, reason and updated_at are left unchanged.
StoreResult<void> Store::clear_retry(const base::Uuid& id) {
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(
        auto stmt, Statement::prepare(
                       db_, "UPDATE downloads SET attempts = 0, retry_at = NULL WHERE id = ?1"));
    return stmt.bind(1, id.to_string()).run();
}

StoreResult<void> Store::update_priority(const base::Uuid& id, Priority priority) {
    const std::int64_t updated = now();
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(
        auto stmt, Statement::prepare(
                       db_, "UPDATE downloads SET priority = ?2, updated_at = ?3 WHERE id = ?1"));
    return stmt.bind(1, id.to_string()).bind(2, priority_number(priority)).bind(3, updated).run();
}

StoreResult<void> Store::update_rate_limit(const base::Uuid& id,
                                           std::optional<std::uint64_t> limit) {
    // A null limit is stored as NULL. A limit too large for a signed INTEGER fails here, before
    // the lock is taken.
    QUILLO_STORE_ASSIGN(const auto stored_limit, detail::to_column(limit, "byte count"));
    const std::int64_t updated = now();
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(
        auto stmt, Statement::prepare(
                       db_, "UPDATE downloads SET rate_limit = ?2, updated_at = ?3 WHERE id = ?1"));
    return stmt.bind(1, id.to_string()).bind(2, stored_limit).bind(3, updated).run();
}

// The name is always overwritten, but the total only when one is given. COALESCE keeps the stored
// total_bytes when ?3 is NULL, so a response without a size does not erase a size learned earlier.
StoreResult<void> Store::update_name_and_size(const base::Uuid& id, std::string_view name,
                                              std::optional<std::uint64_t> total) {
    QUILLO_STORE_ASSIGN(const auto stored_total, detail::to_column(total, "byte count"));
    const std::int64_t updated = now();
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(
        auto stmt,
        Statement::prepare(
            db_,
            R"sql(UPDATE downloads SET name = ?2, total_bytes = COALESCE(?3, total_bytes), updated_at = ?4
             WHERE id = ?1)sql"));
    return stmt.bind(1, id.to_string()).bind(2, name).bind(3, stored_total).bind(4, updated).run();
}

// The same COALESCE rule applies to the total, while durable is always written. Both values are
// range-checked before locking, so a bad value leaves the row untouched.
StoreResult<void> Store::update_byte_counts(const base::Uuid& id, std::uint64_t durable,
                                            std::optional<std::uint64_t> total) {
    QUILLO_STORE_ASSIGN(const auto stored_durable, detail::to_column(durable, "byte count"));
    QUILLO_STORE_ASSIGN(const auto stored_total, detail::to_column(total, "byte count"));
    const std::int64_t updated = now();
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(
        auto stmt,
        Statement::prepare(
            db_,
            R"sql(UPDATE downloads SET durable_bytes = ?2, total_bytes = COALESCE(?3, total_bytes),
             updated_at = ?4 WHERE id = ?1)sql"));
    return stmt.bind(1, id.to_string())
        .bind(2, stored_durable)
        .bind(3, stored_total)
        .bind(4, updated)
        .run();
}

}  // namespace quillo::store
