#include "base/os_error.h"

#include <cerrno>
#include <cstring>

namespace quillo::base {

std::string os_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r returns the message, which may or may not be the buffer.
    const char* message = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(errnum) + ")";
}

OsError last_os_error() { return OsError{errno}; }

}  // namespace quillo::base
