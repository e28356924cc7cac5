/*
 * Thin helpers over the SQLite C API that turn its return codes into StoreError results. Statement
 * owns one prepared statement. Its bind calls chain and keep only the first failure, which step
 * and run then report. Its typed getters find a column by name, check the column's storage type,
 * and then copy or view the value. Transaction and rollback_if_open close any transaction left
 * open by a failed commit or by a Transaction destroyed without committing.
 */
#include "store/sql.h"

#include <utility>

namespace quillo::store::detail {
namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

}  // namespace

// SQLite gives a null handle only when it could not allocate one, so a null db is reported as
// SQLITE_NOMEM.
StoreError last_error(sqlite3* db) {
    if (db == nullptr) {
        return StoreError::sql(SQLITE_NOMEM, "out of memory");
    }
    return StoreError::sql(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Result<void> execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    // sqlite3_exec runs each statement in sql in turn, which is why one schema script can hold
    // several statements. It stops at the first failure.
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) {
        return {};
    }
    // The message that sqlite3_exec allocated is used when present, otherwise the code's generic
    // text. The message is freed once it has been copied into the error.
    StoreError error = StoreError::sql(sqlite3_extended_errcode(db),
                                       message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return std::unexpected(std::move(error));
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_finalize does nothing on a null statement, so this line is harmless when prepare
        // produced none.
        sqlite3_finalize(stmt);
        return std::unexpected(last_error(db));
    }
    return Statement(db, stmt);
}

// The moved-from object keeps db_, but its stmt_ is set to null, so its destructor's finalize does
// nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// Only the first failing bind is kept, so the reported error names the earliest bad parameter.
void Statement::keep_bind_error(int rc) {
    if (rc != SQLITE_OK && !bind_error_) {
        bind_error_ = last_error(db_);
    }
}

Statement& Statement::bind(int index, std::int64_t value) {
    keep_bind_error(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    keep_bind_error(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    // A zero-length blob must still be a BLOB, not NULL: the column is NOT NULL.
    static const std::uint8_t empty = 0;
    // An empty span's data() may be null, and a null pointer would bind SQL NULL. The static byte
    // supplies a non-null pointer with a size of 0.
    keep_bind_error(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(),
                                        bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_null(int index) {
    keep_bind_error(sqlite3_bind_null(stmt_, index));
    return *this;
}

// While a bind error is kept, every step returns that error without running the statement.
Result<bool> Statement::step() {
    if (bind_error_) {
        return std::unexpected(*bind_error_);
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return std::unexpected(last_error(db_));
}

// Steps until SQLITE_DONE and discards any rows, so it suits statements that write. The first
// error stops it.
Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) {
            return {};
        }
    }
}

// Besides rewinding, this clears the bindings and any kept bind error, so the statement can be
// bound again from scratch.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_.reset();
}

// Searches the result column names in order, compared exactly (case matters), and the first match
// wins.
Result<int> Statement::column_index(std::string_view column) const {
    const int count = sqlite3_column_count(stmt_);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        if (name != nullptr && column == name) {
            return i;
        }
    }
    return std::unexpected(
        StoreError::sql(SQLITE_RANGE, "no such column in result: " + std::string(column)));
}

// A NULL passes only when null_allowed is set. Other storage types are never converted: for
// example, reading an INTEGER column as text gives SQLITE_MISMATCH.
Result<int> Statement::typed_at(int index, int wanted_type, bool null_allowed) const {
    if (index < 0 || index >= sqlite3_column_count(stmt_)) {
        return std::unexpected(
            StoreError::sql(SQLITE_RANGE, "no such column in result: " + std::to_string(index)));
    }
    const int type = sqlite3_column_type(stmt_, index);
    if (type == wanted_type || (type == SQLITE_NULL && null_allowed)) {
        return index;
    }
    const char* name = sqlite3_column_name(stmt_, index);
    return std::unexpected(StoreError::sql(
        SQLITE_MISMATCH, "invalid column type " + std::string(type_name(type)) + " for column '" +
                             std::string(name != nullptr ? name : "") + "' (expected " +
                             type_name(wanted_type) + ")"));
}

Result<int> Statement::column_of(std::string_view column, int wanted_type,
                                 bool null_allowed) const {
    QUILLO_STORE_ASSIGN(const int i, column_index(column));
    return typed_at(i, wanted_type, null_allowed);
}

namespace {

// The view points into SQLite's own buffer and is valid only until the next step, reset or
// finalize. The text is fetched before its size, so the size measures that same text form.
std::string_view column_view(sqlite3_stmt* stmt, int i) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    const int size = sqlite3_column_bytes(stmt, i);
    return data == nullptr ? std::string_view() : std::string_view(data, static_cast<std::size_t>(size));
}

std::string column_string(sqlite3_stmt* stmt, int i) {
    return std::string(column_view(stmt, i));
}

}  // namespace

Result<std::int64_t> Statement::integer_at(int index) const {
    QUILLO_STORE_ASSIGN(const int i, typed_at(index, SQLITE_INTEGER, false));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

// The type is read again after typed_at because a NULL also passes its check.
Result<std::optional<std::int64_t>> Statement::optional_integer_at(int index) const {
    QUILLO_STORE_ASSIGN(const int i, typed_at(index, SQLITE_INTEGER, true));
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::string> Statement::text_at(int index) const {
    QUILLO_STORE_ASSIGN(const int i, typed_at(index, SQLITE_TEXT, false));
    return column_string(stmt_, i);
}

Result<std::optional<std::string>> Statement::optional_text_at(int index) const {
    QUILLO_STORE_ASSIGN(const int i, typed_at(index, SQLITE_TEXT, true));
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) {
        return std::nullopt;
    }
    return column_string(stmt_, i);
}

// Unlike text_at, nothing is copied here, so the caller must finish with the view before the
// statement steps again.
Result<std::string_view> Statement::text_view_at(int index) const {
    QUILLO_STORE_ASSIGN(const int i, typed_at(index, SQLITE_TEXT, false));
    return column_view(stmt_, i);
}

Result<std::optional<std::string_view>> Statement::optional_text_view_at(int index) const {
    QUILLO_STORE_ASSIGN(const int i, typed_at(index, SQLITE_TEXT, true));
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) {
        return std::nullopt;
    }
    return column_view(stmt_, i);
}

Result<std::int64_t> Statement::integer(std::string_view column) const {
    QUILLO_STORE_ASSIGN(const int i, column_index(column));
    return integer_at(i);
}

Result<std::optional<std::int64_t>> Statement::optional_integer(std::string_view column) const {
    QUILLO_STORE_ASSIGN(const int i, column_index(column));
    return optional_integer_at(i);
}

Result<std::string> Statement::text(std::string_view column) const {
    QUILLO_STORE_ASSIGN(const int i, column_index(column));
    return text_at(i);
}

Result<std::optional<std::string>> Statement::optional_text(std::string_view column) const {
    QUILLO_STORE_ASSIGN(const int i, column_index(column));
    return optional_text_at(i);
}

// A zero-length blob comes back as a null pointer, which gives an empty vector.
Result<std::vector<std::uint8_t>> Statement::blob(std::string_view column) const {
    QUILLO_STORE_ASSIGN(const int i, column_of(column, SQLITE_BLOB, false));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    const int size = sqlite3_column_bytes(stmt_, i);
    return data == nullptr ? std::vector<std::uint8_t>()
                           : std::vector<std::uint8_t>(data, data + size);
}

// sqlite3_get_autocommit returns 0 only while a transaction is open, so this rolls back only in
// that case. A failure of the rollback itself is ignored.
void rollback_if_open(sqlite3* db) {
    if (db != nullptr && sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// With DEFERRED, no lock is taken until the first read or write inside the transaction.
Result<Transaction> Transaction::begin(sqlite3* db) {
    if (auto begun = execute(db, "BEGIN DEFERRED"); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    return Transaction(db);
}

// A Transaction destroyed without a commit rolls back. After commit, db_ is null and this does
// nothing.
Transaction::~Transaction() {
    rollback_if_open(db_);
}

Result<void> Transaction::commit() {
    // db_ is cleared first, so the destructor never acts after a commit attempt. If a failed
    // COMMIT leaves the transaction open, it is rolled back here instead.
    sqlite3* db = std::exchange(db_, nullptr);
    auto committed = execute(db, "COMMIT");
    rollback_if_open(db);
    return committed;
}

}  // namespace quillo::store::detail
