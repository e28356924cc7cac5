/*
 * Adapts a platform::LocalStream to the frame codec's reader and writer, turning socket-layer
 * errors into bridge IoErrors; each call waits under wait_.
 */
#include "bridge/socket_stream.h"

namespace quillo::bridge {

IoError from_platform(const platform::IoError& error) {
    // A nonzero system code wins over the kind.
    if (error.code != 0) {
        return IoError::os(error.code);
    }
    switch (error.kind) {
        case platform::IoErrorKind::TimedOut:
            return IoError::bare(IoErrorKind::TimedOut);
        case platform::IoErrorKind::WriteZero:
            return IoError::bare(IoErrorKind::WriteZero);
        default:
            return IoError::with_message(IoErrorKind::Other, error.message);
    }
}

std::expected<std::size_t, IoError> SocketStream::read(std::span<char> buffer) {
    auto n = stream_.read_some(std::as_writable_bytes(buffer), wait_);
    if (!n) {
        return std::unexpected(from_platform(n.error()));
    }
    return *n;
}

// write_all sends everything or fails, so a success reports the full size.
std::expected<std::size_t, IoError> SocketStream::write(std::span<const char> data) {
    if (auto sent = stream_.write_all(std::as_bytes(data), wait_); !sent) {
        return std::unexpected(from_platform(sent.error()));
    }
    return data.size();
}

}  // namespace quillo::bridge
