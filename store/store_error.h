#pragma once
// The one error type of every store operation. Each variant has a fixed display text followed
// by its payload; the manager shows that text to the user.

#include <cstdint>
#include <iosfwd>
#include <string>

namespace quillo::store {

enum class StoreErrorKind { Sql, Range, State, TooNew, Protect };

struct StoreError {
    StoreErrorKind kind = StoreErrorKind::Sql;
    // Sql: SQLite's extended result code, or the statement layer's own code.
    int sql_code = 0;
    // Sql: the failed call's message. Range: the label of the field. State: the stored text.
    // Protect: the system's message with its code, or "secret too large".
    std::string message{};
    // TooNew: the schema version found in the file.
    std::int64_t version = 0;
    // Protect: the errno behind the failure; 0 for "secret too large".
    int os_code = 0;

    static StoreError sql(int code, std::string message);
    static StoreError range(std::string label);
    static StoreError state(std::string stored_text);
    static StoreError too_new(std::int64_t version);
    static StoreError protect_os(int errnum);
    static StoreError protect_too_large();

    // SQLite's primary result code (the low byte of the extended one).
    int primary_sql_code() const { return sql_code & 0xff; }

    friend bool operator==(const StoreError&, const StoreError&) = default;
};

// The display text, e.g. "stored value out of range: byte count".
std::string store_error_text(const StoreError& error);

// The diagnostic form: the variant name with its payload, e.g. `Range("byte count")`.
std::string store_error_debug(const StoreError& error);
std::ostream& operator<<(std::ostream& out, const StoreError& error);

}  // namespace quillo::store
