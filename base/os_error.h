#pragma once
// Operating-system errors as the program shows them: "<message> (os error N)".

#include <string>

namespace quillo::base {

struct OsError {
    int code = 0;
    friend bool operator==(const OsError&, const OsError&) = default;
};

// The system's message for an errno value followed by " (os error N)".
std::string os_error_text(int errnum);
inline std::string to_string(const OsError& e) { return os_error_text(e.code); }

// The calling thread's errno as an OsError.
OsError last_os_error();

}  // namespace quillo::base
