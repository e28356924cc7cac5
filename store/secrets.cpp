// Store operations on the sealed browser headers of a download.

#include <string_view>

#include "store/sql.h"
#include "store/store.h"
#include "store/values.h"

namespace quillo::store {

using detail::Statement;

namespace {

// Views the string's characters as bytes without copying them, so the span is valid only while
// text is.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// A header that cannot be written as a line fails here, before the protector is reached.
StoreResult<platform::SecretBytes> Store::seal_headers(std::span<const HeaderPair> headers) const {
    QUILLO_STORE_ASSIGN(std::string payload, build_secret_payload(headers));
    return protect_secret(options_.protector.get(), as_bytes(payload));
}

StoreResult<void> Store::save_secret(const base::Uuid& id, std::string_view scope_origin,
                                     std::span<const HeaderPair> headers) {
    // Sealed outside the mutex: no statement waits for the cipher.
    QUILLO_STORE_ASSIGN(const auto sealed, seal_headers(headers));
    // The time is also read before the lock and passed down, so the locked part only runs the
    // statement.
    const std::int64_t created = now();
    std::lock_guard lock(mutex_);
    return save_secret_locked(id, scope_origin, sealed, created);
}

StoreResult<void> Store::save_secret_locked(const base::Uuid& id, std::string_view scope_origin,
                                            std::span<const std::uint8_t> sealed,
                                            std::int64_t created) {
    // A second save for the same download replaces the origin and the payload, but created_at
    // keeps the time of the first save.
    QUILLO_STORE_ASSIGN(
        auto stmt,
        Statement::prepare(
            db_,
            R"sql(INSERT INTO secrets (download_id, scope_origin, encrypted_payload, created_at)
             VALUES (?1, ?2, ?3, ?4)
             ON CONFLICT (download_id) DO UPDATE SET scope_origin = ?2, encrypted_payload = ?3)sql"));
    // Bind errors are kept inside the statement and reported by run, so the chain needs no checks
    // between its calls.
    return stmt.bind(1, id.to_string())
        .bind(2, scope_origin)
        .bind_blob(3, sealed)
        .bind(4, created)
        .run();
}

StoreResult<std::optional<SecretRecord>> Store::load_secret(const base::Uuid& id) const {
    SecretRecord record;
    std::vector<std::uint8_t> sealed;
    {
        std::lock_guard lock(mutex_);
        QUILLO_STORE_ASSIGN(
            auto stmt,
            Statement::prepare(
                db_, "SELECT scope_origin, encrypted_payload FROM secrets WHERE download_id = ?1"));
        stmt.bind(1, id.to_string());
        QUILLO_STORE_ASSIGN(const bool found, stmt.step());
        if (!found) {
            return std::optional<SecretRecord>();
        }
        QUILLO_STORE_ASSIGN(record.scope_origin, stmt.text("scope_origin"));
        QUILLO_STORE_ASSIGN(sealed, stmt.blob("encrypted_payload"));
    }
    QUILLO_STORE_ASSIGN(auto plain, unprotect_secret(options_.protector.get(), sealed));
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    if (!detail::is_valid_utf8(text)) {
        return std::unexpected(StoreError::range("secret"));
    }
    record.headers = parse_secret_payload(text);
    return record;
}

// Any failure (reading, unsealing or resealing), or a record with no Authorization pair, gives
// nullopt. A caller therefore cannot tell a missing credential from a failed read.
std::optional<Store::KeptCredential> Store::link_credential_to_keep(const base::Uuid& id) const {
    auto record = load_secret(id);
    if (!record || !*record) {
        return std::nullopt;
    }
    std::vector<HeaderPair> kept;
    for (HeaderPair& header : (*record)->headers) {
        if (header.first == link_credential_header) {
            kept.push_back(std::move(header));
        }
    }
    if (kept.empty()) {
        return std::nullopt;
    }
    // Only the credential pairs are resealed, so the returned bytes no longer hold the browser's
    // headers.
    auto sealed = seal_headers(kept);
    if (!sealed) {
        return std::nullopt;
    }
    return KeptCredential{std::move((*record)->scope_origin), std::move(*sealed)};
}

// Deleting a download that has no secret row succeeds and changes nothing.
StoreResult<void> Store::delete_secret(const base::Uuid& id) {
    std::lock_guard lock(mutex_);
    QUILLO_STORE_ASSIGN(auto stmt,
                        Statement::prepare(db_, "DELETE FROM secrets WHERE download_id = ?1"));
    return stmt.bind(1, id.to_string()).run();
}

}  // namespace quillo::store
