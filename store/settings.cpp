// Store operations on settings and browser hand-off keys.

#include "store/sql.h"
#include "store/store.h"

namespace quillo::store {

using detail::Statement;

namespace {

// A hand-off key answers for 24 hours after it was recorded.
constexpr std::int64_t handoff_lifetime_ms = 86'400'000;

}  // namespace

// A missing key gives an empty optional, which is distinct from a stored empty string.
StoreResult<std::optional<std::string>> Store::get_setting(std::string_view key) const {
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(auto stmt,
                        Statement::prepare(db_, "SELECT value FROM settings WHERE key = ?1"));
    stmt.bind(1, key);
    QUILLO_STORE_ASSIGN(const bool found, stmt.step());
    if (!found) {
        return std::optional<std::string>();
    }
    QUILLO_STORE_ASSIGN(std::string value, stmt.text("value"));
    return value;
}

// A null value deletes the key. Any other value is an upsert, so setting an existing key
// overwrites its value.
StoreResult<void> Store::set_setting(std::string_view key, std::optional<std::string_view> value) {
    std::lock_guard lock(mutex_);
    if (!value) {
        QUILLO_STORE_ASSIGN(auto stmt,
                            Statement::prepare(db_, "DELETE FROM settings WHERE key = ?1"));
        return stmt.bind(1, key).run();
    }
    QUILLO_STORE_ASSIGN(
        auto stmt, Statement::prepare(db_, R"sql(INSERT INTO settings (key, value) VALUES (?1, ?2)
                 ON CONFLICT (key) DO UPDATE SET value = ?2)sql"));
    return stmt.bind(1, key).bind(2, *value).run();
}

StoreResult<std::optional<base::Uuid>> Store::find_handoff(std::string_view idempotency_key) const {
    // The time is read before the lock is taken, so the age check uses the time of the call rather
    // than the time the lock was obtained.
    const std::int64_t at = now();
    std::lock_guard lock(mutex_);
    return find_handoff_locked(idempotency_key, at);
}

StoreResult<std::optional<base::Uuid>> Store::find_handoff_locked(std::string_view idempotency_key,
                                                                  std::int64_t at) const {
    // The join drops keys whose download no longer exists, because handoffs has no foreign key to
    // downloads; such a key reads as not found.
    QUILLO_STORE_ASSIGN(
        auto stmt,
        Statement::prepare(
            db_,
            R"sql(SELECT h.download_id FROM handoffs h JOIN downloads d ON d.id = h.download_id
             WHERE h.idempotency_key = ?1 AND h.created_at >= ?2)sql"));
    // Example: a key recorded at 1,000 ms still answers at 86,401,000 ms, where created_at equals
    // the bound, and stops answering at 86,401,001 ms.
    stmt.bind(1, idempotency_key).bind(2, at - handoff_lifetime_ms);
    QUILLO_STORE_ASSIGN(const bool found, stmt.step());
    if (!found) {
        return std::optional<base::Uuid>();
    }
    QUILLO_STORE_ASSIGN(const std::string id_text, stmt.text("download_id"));
    const auto id = base::Uuid::parse(id_text);
    // A stored id that does not parse is reported as an error, not as a miss.
    if (!id) {
        return std::unexpected(StoreError::range("id"));
    }
    return id;
}

StoreResult<void> Store::record_handoff(std::string_view idempotency_key,
                                        const base::Uuid& download_id) {
    const std::int64_t recorded = now();
    std::lock_guard lock(mutex_);
    return record_handoff_locked(idempotency_key, download_id, recorded);
}

StoreResult<void> Store::record_handoff_locked(std::string_view idempotency_key,
                                               const base::Uuid& download_id,
                                               std::int64_t recorded) {
    // Pruned on every recording, so the table only ever holds a day's worth of keys.
    QUILLO_STORE_ASSIGN(auto prune,
                        Statement::prepare(db_, "DELETE FROM handoffs WHERE created_at < ?1"));
    // If pruning fails, the function returns before the insert, so the key is not recorded.
    QUILLO_STORE_CHECK(prune.bind(1, recorded - handoff_lifetime_ms).run());
    // INSERT OR REPLACE lets a repeated key point at the new download with a fresh created_at,
    // which restarts its 24 hours.
    QUILLO_STORE_ASSIGN(
        auto insert,
        Statement::prepare(
            db_, R"sql(INSERT OR REPLACE INTO handoffs (idempotency_key, download_id, created_at)
             VALUES (?1, ?2, ?3))sql"));
    return insert.bind(1, idempotency_key).bind(2, download_id.to_string()).bind(3, recorded).run();
}

}  // namespace quillo::store
