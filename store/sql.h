#pragma once
// Internal to the store. Thin RAII wrappers over the SQLite C API: the connection, a prepared
// statement that lives only as long as the operation using it, and a transaction that rolls
// back unless committed. Every failure becomes StoreError Sql with SQLite's extended result
// code and message; caller values only ever reach SQL as numbered parameters.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_error.h"

namespace quillo::store::detail {

template <class T>
using Result = std::expected<T, StoreError>;

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// The connection's last error.
StoreError last_error(sqlite3* db);

// Runs fixed SQL text that takes no parameters (PRAGMAs, schema scripts, BEGIN/COMMIT).
[[nodiscard]] Result<void> execute(sqlite3* db, const char* sql);

class Statement {
  public:
    [[nodiscard]] static Result<Statement> prepare(sqlite3* db, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Binding never fails on its own: the first failure is kept and returned by step().
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::uint64_t) = delete;  // range-check, then bind as signed
    Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
    Statement& bind_null(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // One step: true when a row is ready, false when the statement is done.
    [[nodiscard]] Result<bool> step();
    // Steps to the end, for statements that return no rows.
    [[nodiscard]] Result<void> run();
    // Ready to run again with new bindings, for one statement repeated within an operation.
    void reset();

    // Columns of the current row, by name. A column of another SQL type (NULL included where
    // the value is not optional) fails with Sql.
    [[nodiscard]] Result<std::int64_t> integer(std::string_view column) const;
    [[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(
        std::string_view column) const;
    [[nodiscard]] Result<std::string> text(std::string_view column) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view column) const;
    [[nodiscard]] Result<std::vector<std::uint8_t>> blob(std::string_view column) const;

    // The same by position, for reads of many rows: the name is looked up once per statement
    // (column_index) instead of once per value. The checks and their errors are the same.
    [[nodiscard]] Result<int> column_index(std::string_view column) const;
    [[nodiscard]] Result<std::int64_t> integer_at(int index) const;
    [[nodiscard]] Result<std::optional<std::int64_t>> optional_integer_at(int index) const;
    [[nodiscard]] Result<std::string> text_at(int index) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text_at(int index) const;
    // The text in the statement's own memory, valid until the next step, reset or finalize.
    [[nodiscard]] Result<std::string_view> text_view_at(int index) const;
    [[nodiscard]] Result<std::optional<std::string_view>> optional_text_view_at(int index) const;

  private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    void keep_bind_error(int rc);
    Result<int> column_of(std::string_view column, int wanted_type, bool null_allowed) const;
    Result<int> typed_at(int index, int wanted_type, bool null_allowed) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    std::optional<StoreError> bind_error_;
};

// "BEGIN DEFERRED" ... "COMMIT"; destroyed uncommitted, it executes "ROLLBACK" while the
// connection is still inside a transaction and ignores the outcome.
class Transaction {
  public:
    [[nodiscard]] static Result<Transaction> begin(sqlite3* db);

    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // A failed commit leaves nothing half-open: the transaction is rolled back.
    [[nodiscard]] Result<void> commit();

  private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// Executes "ROLLBACK" when the connection is inside a transaction; its outcome is ignored
// because the error that led here is the one worth reporting.
void rollback_if_open(sqlite3* db);

}  // namespace quillo::store::detail

// Early return of a failed Result, for the long column-by-column conversions.
#define QUILLO_STORE_CAT2(a, b) a##b
#define QUILLO_STORE_CAT(a, b) QUILLO_STORE_CAT2(a, b)
#define QUILLO_STORE_ASSIGN(lhs, expr)                                               \
    auto QUILLO_STORE_CAT(try_, __LINE__) = (expr);                                  \
    if (!QUILLO_STORE_CAT(try_, __LINE__)) {                                         \
        return std::unexpected(std::move(QUILLO_STORE_CAT(try_, __LINE__).error())); \
    }                                                                                \
    lhs = std::move(*QUILLO_STORE_CAT(try_, __LINE__))
#define QUILLO_STORE_CHECK(expr)                                                         \
    do {                                                                                 \
        auto QUILLO_STORE_CAT(try_, __LINE__) = (expr);                                  \
        if (!QUILLO_STORE_CAT(try_, __LINE__)) {                                         \
            return std::unexpected(std::move(QUILLO_STORE_CAT(try_, __LINE__).error())); \
        }                                                                                \
    } while (false)
