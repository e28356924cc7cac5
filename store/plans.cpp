// Store transactions on saved plans, checkpoints and the finalization of a download.

#include <span>

#include "store/sql.h"
#include "store/store.h"
#include "store/values.h"

namespace quillo::store {

using detail::Result;
using detail::Statement;
using detail::Transaction;

namespace {

// The label carried by every byte-range error in this file.
constexpr const char* byte_count = "byte count";

// The durable byte count of a segment list: the sum of (durable_offset - start). Every number
// must fit a signed INTEGER, and the sum is checked, so bad input from a caller can neither
// wrap around nor be stored negative.
Result<std::int64_t> durable_byte_count(std::span<const Segment> segments) {
    // Worked example: segments [0,100) durable at 60 and [100,200) durable at 150 give
    // (60-0)+(150-100) = 110.
    std::int64_t sum = 0;
    for (const Segment& s : segments) {
        QUILLO_STORE_ASSIGN(const std::int64_t start, detail::to_column(s.start, byte_count));
        // end_exclusive is not part of the sum but is still range-checked, so replace_segments can
        // cast it without loss.
        QUILLO_STORE_CHECK(detail::to_column(s.end_exclusive, byte_count));
        QUILLO_STORE_ASSIGN(const std::int64_t durable,
                            detail::to_column(s.durable_offset, byte_count));
        // The addition is checked. A durable offset below its start adds a negative amount rather
        // than wrapping.
        if (__builtin_add_overflow(sum, durable - start, &sum)) {
            return std::unexpected(StoreError::range(byte_count));
        }
    }
    // Enough offsets behind their starts can drive the sum below zero, and that sum is refused.
    if (sum < 0) {
        return std::unexpected(StoreError::range(byte_count));
    }
    return sum;
}

// Prepares a statement, binds the id as ?1 and runs it. Used for the deletes and updates here that
// are keyed by one id.
Result<void> run_one(sqlite3* db, const char* sql, const std::string& id) {
    QUILLO_STORE_ASSIGN(auto stmt, Statement::prepare(db, sql));
    return stmt.bind(1, id).run();
}

// Replaces the download's segment rows; the caller's transaction makes it all or nothing.
Result<void> replace_segments(sqlite3* db, const std::string& id,
                              std::span<const Segment> segments) {
    // Deleting before inserting leaves idx running 0..n-1, with no rows left over from an earlier,
    // longer list.
    QUILLO_STORE_CHECK(run_one(db, "DELETE FROM segments WHERE download_id = ?1", id));
    QUILLO_STORE_ASSIGN(
        auto insert,
        Statement::prepare(
            db, R"sql(INSERT INTO segments (download_id, idx, start, end_exclusive, durable_offset)
                 VALUES (?1, ?2, ?3, ?4, ?5))sql"));
    // idx records the list order, so load_saved_plan can read the segments back in that same
    // order.
    std::int64_t idx = 0;
    for (const Segment& s : segments) {
        // Each number was range-checked by durable_byte_count.
        insert.reset();
        QUILLO_STORE_CHECK(insert.bind(1, id)
                               .bind(2, idx++)
                               .bind(3, static_cast<std::int64_t>(s.start))
                               .bind(4, static_cast<std::int64_t>(s.end_exclusive))
                               .bind(5, static_cast<std::int64_t>(s.durable_offset))
                               .run());
    }
    return {};
}

}  // namespace

// Writes the plan's columns and its segments in one transaction. The total and the segment offsets
// are checked before locking, so an out-of-range plan writes nothing. durable_bytes is derived
// from the segments, not taken from the caller.
StoreResult<void> Store::save_plan(const base::Uuid& id, const PlanRecord& plan) {
    QUILLO_STORE_ASSIGN(const auto total, detail::to_column(plan.total_bytes, byte_count));
    QUILLO_STORE_ASSIGN(const std::int64_t durable, durable_byte_count(plan.segments));
    const std::string id_text = id.to_string();
    const std::string partial_path = detail::path_text(plan.partial_path);
    const std::int64_t updated = now();

    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(auto tx, Transaction::begin(db_));
    QUILLO_STORE_ASSIGN(
        auto update,
        Statement::prepare(
            db_,
            R"sql(UPDATE downloads SET name = ?2, final_url = ?3, partial_path = ?4, total_bytes = ?5,
                strong_etag = ?6, durable_bytes = ?7, updated_at = ?8 WHERE id = ?1)sql"));
    // total is bound as it is, so a plan without a size clears total_bytes, unlike
    // update_byte_counts.
    QUILLO_STORE_CHECK(update.bind(1, id_text)
                           .bind(2, plan.name)
                           .bind(3, plan.final_url)
                           .bind(4, partial_path)
                           .bind(5, total)
                           .bind(6, plan.strong_etag)
                           .bind(7, durable)
                           .bind(8, updated)
                           .run());
    QUILLO_STORE_CHECK(replace_segments(db_, id_text, plan.segments));
    return tx.commit();
}

// A checkpoint that replaces the segment rows and the derived durable_bytes together, so that
// after the commit the two agree.
StoreResult<void> Store::save_progress(const base::Uuid& id, std::span<const Segment> segments) {
    QUILLO_STORE_ASSIGN(const std::int64_t durable, durable_byte_count(segments));
    const std::string id_text = id.to_string();
    const std::int64_t updated = now();

    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(auto tx, Transaction::begin(db_));
    QUILLO_STORE_CHECK(replace_segments(db_, id_text, segments));
    QUILLO_STORE_ASSIGN(
        auto update,
        Statement::prepare(
            db_, "UPDATE downloads SET durable_bytes = ?2, updated_at = ?3 WHERE id = ?1"));
    QUILLO_STORE_CHECK(update.bind(1, id_text).bind(2, durable).bind(3, updated).run());
    return tx.commit();
}

// Reads the row and then the segments under two separate lock holds, because get_download locks on
// its own. A row without name, final_url or partial_path has no plan yet and gives an empty
// result.
StoreResult<std::optional<SavedPlan>> Store::load_saved_plan(const base::Uuid& id) const {
    QUILLO_STORE_ASSIGN(const auto record, get_download(id));
    if (!record || !record->name || !record->final_url || !record->partial_path) {
        return std::optional<SavedPlan>();
    }
    SavedPlan plan{.total_bytes = record->total_bytes,
                   .name = *record->name,
                   .final_url = *record->final_url,
                   .partial_path = *record->partial_path,
                   .strong_etag = record->strong_etag};

    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(
        auto stmt,
        Statement::prepare(db_, R"sql(SELECT start, end_exclusive, durable_offset FROM segments
             WHERE download_id = ?1 ORDER BY idx)sql"));
    stmt.bind(1, id.to_string());
    // Segments come back in idx order, and the loop ends when step reports no more rows.
    for (;;) {
        QUILLO_STORE_ASSIGN(const bool more, stmt.step());
        if (!more) {
            return plan;
        }
        Segment s;
        QUILLO_STORE_ASSIGN(const auto start, stmt.integer("start"));
        QUILLO_STORE_ASSIGN(s.start, detail::from_column(start, byte_count));
        QUILLO_STORE_ASSIGN(const auto end, stmt.integer("end_exclusive"));
        QUILLO_STORE_ASSIGN(s.end_exclusive, detail::from_column(end, byte_count));
        QUILLO_STORE_ASSIGN(const auto durable, stmt.integer("durable_offset"));
        QUILLO_STORE_ASSIGN(s.durable_offset, detail::from_column(durable, byte_count));
        plan.segments.push_back(s);
    }
}

// Records where the partial file is and where it is going, then marks the row "finalizing" and
// clears its reason, all in one transaction. The upsert replaces paths left by an earlier attempt
// for the same download.
StoreResult<void> Store::begin_finalization(const base::Uuid& id,
                                            const std::filesystem::path& partial_path,
                                            const std::filesystem::path& final_path) {
    const std::string id_text = id.to_string();
    const std::int64_t updated = now();

    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(auto tx, Transaction::begin(db_));
    QUILLO_STORE_ASSIGN(
        auto upsert,
        Statement::prepare(
            db_,
            R"sql(INSERT INTO finalizations (download_id, partial_path, final_path) VALUES (?1, ?2, ?3)
             ON CONFLICT (download_id) DO UPDATE SET partial_path = ?2, final_path = ?3)sql"));
    QUILLO_STORE_CHECK(upsert.bind(1, id_text)
                           .bind(2, detail::path_text(partial_path))
                           .bind(3, detail::path_text(final_path))
                           .run());
    QUILLO_STORE_ASSIGN(
        auto update,
        Statement::prepare(
            db_, "UPDATE downloads SET state = ?2, reason = NULL, updated_at = ?3 WHERE id = ?1"));
    QUILLO_STORE_CHECK(update.bind(1, id_text)
                           .bind(2, state_name(DownloadState::Finalizing))
                           .bind(3, updated)
                           .run());
    return tx.commit();
}

// Empty when no finalization was begun, or when completion or reset has already removed it.
StoreResult<std::optional<FinalizationRecord>> Store::get_finalization(const base::Uuid& id) const {
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(
        auto stmt,
        Statement::prepare(
            db_, "SELECT partial_path, final_path FROM finalizations WHERE download_id = ?1"));
    stmt.bind(1, id.to_string());
    QUILLO_STORE_ASSIGN(const bool found, stmt.step());
    if (!found) {
        return std::optional<FinalizationRecord>();
    }
    FinalizationRecord record;
    QUILLO_STORE_ASSIGN(const std::string partial, stmt.text("partial_path"));
    QUILLO_STORE_ASSIGN(const std::string final_path, stmt.text("final_path"));
    record.partial_path = partial;
    record.final_path = final_path;
    return record;
}

namespace {

// The completion's statements; the caller holds the mutex and a transaction.
Result<void> write_completion(sqlite3* db, const std::string& id_text,
                              const std::filesystem::path& final_path,
                              std::optional<std::string_view> actual_sha256, std::int64_t updated) {
    // Drops the finalization and segment rows and marks the row "completed". durable_bytes becomes
    // total_bytes when a total is known and otherwise keeps its value. partial_path is cleared,
    // and the file is recorded at final_path.
    QUILLO_STORE_CHECK(run_one(db, "DELETE FROM finalizations WHERE download_id = ?1", id_text));
    QUILLO_STORE_CHECK(run_one(db, "DELETE FROM segments WHERE download_id = ?1", id_text));
    QUILLO_STORE_ASSIGN(
        auto update,
        Statement::prepare(
            db,
            R"sql(UPDATE downloads SET state = ?2, reason = NULL, final_path = ?3, actual_sha256 = ?4,
                partial_path = NULL, durable_bytes = COALESCE(total_bytes, durable_bytes),
                updated_at = ?5 WHERE id = ?1)sql"));
    return update.bind(1, id_text)
        .bind(2, state_name(DownloadState::Completed))
        .bind(3, detail::path_text(final_path))
        .bind(4, actual_sha256)
        .bind(5, updated)
        .run();
}

}  // namespace

// Completion on its own: the retry counters and stored secrets are left as they are.
StoreResult<void> Store::complete_download(const base::Uuid& id,
                                           const std::filesystem::path& final_path,
                                           std::optional<std::string_view> actual_sha256) {
    const std::string id_text = id.to_string();
    const std::int64_t updated = now();

    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(auto tx, Transaction::begin(db_));
    QUILLO_STORE_CHECK(write_completion(db_, id_text, final_path, actual_sha256, updated));
    return tx.commit();
}

// Completion that also clears the retry bookkeeping and either keeps a credential for the download
// or deletes its secrets, all in one commit.
StoreResult<void> Store::finish_download(const base::Uuid& id,
                                         const std::filesystem::path& final_path,
                                         std::optional<std::string_view> actual_sha256) {
    const std::string id_text = id.to_string();
    // Opened and sealed again before the mutex, as every sealing is.
    const std::optional<KeptCredential> kept = link_credential_to_keep(id);
    const std::int64_t updated = now();

    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(auto tx, Transaction::begin(db_));
    QUILLO_STORE_CHECK(write_completion(db_, id_text, final_path, actual_sha256, updated));
    QUILLO_STORE_CHECK(
        run_one(db_, "UPDATE downloads SET attempts = 0, retry_at = NULL WHERE id = ?1", id_text));
    // Without a credential to keep, every secret row for the download is removed.
    if (kept) {
        QUILLO_STORE_CHECK(save_secret_locked(id, kept->scope_origin, kept->sealed, updated));
    } else {
        QUILLO_STORE_CHECK(run_one(db_, "DELETE FROM secrets WHERE download_id = ?1", id_text));
    }
    return tx.commit();
}

// Returns the download to having no plan. Its segments, its finalization and every learned field
// are cleared, and durable_bytes goes to 0. State, reason, priority and retry data are left
// unchanged.
StoreResult<void> Store::reset_download(const base::Uuid& id) {
    const std::string id_text = id.to_string();
    const std::int64_t updated = now();

    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(auto tx, Transaction::begin(db_));
    QUILLO_STORE_CHECK(run_one(db_, "DELETE FROM segments WHERE download_id = ?1", id_text));
    QUILLO_STORE_CHECK(run_one(db_, "DELETE FROM finalizations WHERE download_id = ?1", id_text));
    QUILLO_STORE_ASSIGN(
        auto update,
        Statement::prepare(
            db_, R"sql(UPDATE downloads SET name = NULL, final_url = NULL, partial_path = NULL,
                total_bytes = NULL, strong_etag = NULL, durable_bytes = 0, final_path = NULL,
                actual_sha256 = NULL, updated_at = ?2 WHERE id = ?1)sql"));
    QUILLO_STORE_CHECK(update.bind(1, id_text).bind(2, updated).run());
    return tx.commit();
}

}  // namespace quillo::store
