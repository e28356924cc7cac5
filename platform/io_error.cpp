/*
 * Turns errno values into IoError values. io_error_kind sorts an errno into the kind callers
 * branch on, and io_error_from_errno and last_io_error keep the number beside that kind. io_error
 * builds an error of the program's own with code 0. to_string takes its text from whichever of the
 * two was set.
 */
#include "platform/io_error.h"

#include <cerrno>

#include "base/os_error.h"

namespace quillo::platform {

// Several numbers share a kind: ENOTEMPTY and EEXIST both give AlreadyExists. Any errno not
// listed, 0 included, gives Other. WriteZero is never returned here.
IoErrorKind io_error_kind(int errnum) {
    switch (errnum) {
        case ENOENT:
        case ENODATA:  // an extended attribute that is not there
            return IoErrorKind::NotFound;
        case EEXIST:
        case ENOTEMPTY:
            return IoErrorKind::AlreadyExists;
        case EACCES:
        case EPERM:
            return IoErrorKind::PermissionDenied;
        case ENOTDIR:
            return IoErrorKind::NotADirectory;
        case EISDIR:
            return IoErrorKind::IsADirectory;
        case ENOSPC:
        case EDQUOT:
            return IoErrorKind::StorageFull;
        case EROFS:
            return IoErrorKind::ReadOnlyFilesystem;
        case EXDEV:
            return IoErrorKind::CrossesDevices;
        case ENAMETOOLONG:
            return IoErrorKind::InvalidFilename;
        case EFBIG:
            return IoErrorKind::FileTooLarge;
        case EMLINK:
            return IoErrorKind::TooManyLinks;
        case ENOSYS:
        case EOPNOTSUPP:
            return IoErrorKind::Unsupported;
        case EINVAL:
        case EBADF:
            return IoErrorKind::InvalidInput;
        case EINTR:
            return IoErrorKind::Interrupted;
        case ETIMEDOUT:
            return IoErrorKind::TimedOut;
        default:
            return IoErrorKind::Other;
    }
}

IoError io_error_from_errno(int errnum) {
    return IoError{io_error_kind(errnum), errnum, {}};
}

// Must be called right after the failing call, before anything else can change errno.
IoError last_io_error() {
    return io_error_from_errno(errno);
}

IoError io_error(IoErrorKind kind, std::string message) {
    return IoError{kind, 0, std::move(message)};
}

// An errno of 0 given to io_error_from_errno leaves both code and message empty, so the text comes
// out empty.
std::string to_string(const IoError& error) {
    if (error.code != 0) {
        return base::os_error_text(error.code);
    }
    return error.message;
}

}  // namespace quillo::platform
