/*
 * Builds each kind of StoreError and turns it into text in two ways. store_error_text gives the
 * sentence shown to users. store_error_debug, which operator<< also prints, gives the kind with
 * its raw fields. Each factory fills only the fields its kind reads through designated
 * initializers and leaves the rest at their defaults.
 */
#include "store/store_error.h"

#include <ostream>

#include "base/os_error.h"

namespace quillo::store {

StoreError StoreError::sql(int code, std::string message) {
    return StoreError{.kind = StoreErrorKind::Sql, .sql_code = code, .message = std::move(message)};
}

StoreError StoreError::range(std::string label) {
    return StoreError{.kind = StoreErrorKind::Range, .message = std::move(label)};
}

StoreError StoreError::state(std::string stored_text) {
    return StoreError{.kind = StoreErrorKind::State, .message = std::move(stored_text)};
}

StoreError StoreError::too_new(std::int64_t version) {
    return StoreError{.kind = StoreErrorKind::TooNew, .version = version};
}

// The errno is kept beside its text so the debug form can show the number.
StoreError StoreError::protect_os(int errnum) {
    return StoreError{
        .kind = StoreErrorKind::Protect, .message = base::os_error_text(errnum), .os_code = errnum};
}

StoreError StoreError::protect_too_large() {
    return StoreError{.kind = StoreErrorKind::Protect, .message = "secret too large"};
}

// The return after the switch handles a kind value that none of the cases names, which falls back
// to the Sql wording.
std::string store_error_text(const StoreError& error) {
    switch (error.kind) {
        case StoreErrorKind::Sql:
            return "database error: " + error.message;
        case StoreErrorKind::Range:
            return "stored value out of range: " + error.message;
        case StoreErrorKind::State:
            // For State, the message is the stored state text that could not be recognized.
            return "unknown job state '" + error.message + "'";
        case StoreErrorKind::TooNew:
            return "database was created by a newer Brastow Downloader (schema " +
                   std::to_string(error.version) + ")";
        case StoreErrorKind::Protect:
            return "secret protection failed: " + error.message;
    }
    return "database error: " + error.message;
}

// Each form puts the kind first and quotes the message. For example, too_new(7) prints as
// TooNew(7), and range("x") prints as Range("x").
std::string store_error_debug(const StoreError& error) {
    switch (error.kind) {
        case StoreErrorKind::Sql:
            return "Sql(" + std::to_string(error.sql_code) + ", \"" + error.message + "\")";
        case StoreErrorKind::Range:
            return "Range(\"" + error.message + "\")";
        case StoreErrorKind::State:
            return "State(\"" + error.message + "\")";
        case StoreErrorKind::TooNew:
            return "TooNew(" + std::to_string(error.version) + ")";
        case StoreErrorKind::Protect:
            return "Protect(" + std::to_string(error.os_code) + ", \"" + error.message + "\")";
    }
    return "Sql(?)";
}

std::ostream& operator<<(std::ostream& out, const StoreError& error) {
    return out << store_error_debug(error);
}

}  // namespace quillo::store
