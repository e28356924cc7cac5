#pragma once
// I/O errors of the file layer as values: a kind that callers branch on (a taken name, a missing
// file, a full disk) and the text that is shown. Errors from the system keep their errno and read
// "<message> (os error N)"; errors made by the program itself carry their own text.

#include <cstdint>
#include <expected>
#include <string>

namespace quillo::platform {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    AlreadyExists,
    PermissionDenied,
    NotADirectory,
    IsADirectory,
    StorageFull,
    ReadOnlyFilesystem,
    CrossesDevices,
    InvalidFilename,
    FileTooLarge,
    TooManyLinks,
    Unsupported,
    InvalidInput,
    Interrupted,
    WriteZero,
    TimedOut,
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int code = 0;         // errno when the system reported the error, else 0
    std::string message;  // the program's own text when code is 0
    friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

IoErrorKind io_error_kind(int errnum);
IoError io_error_from_errno(int errnum);
// The calling thread's errno as an IoError.
IoError last_io_error();
IoError io_error(IoErrorKind kind, std::string message);

// The system's text with " (os error N)", or the program's own text.
std::string to_string(const IoError& error);

}  // namespace quillo::platform
