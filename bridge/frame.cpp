/*
 * Carries bridge messages over a byte stream, each as a 4-byte little-endian length followed by
 * the body. `read_frame` and `write_frame` work on any ByteReader or ByteWriter through two loops
 * that read fully and write fully. FdStream is the descriptor-backed stream: it retries
 * interrupted calls, sends on sockets without SIGPIPE and falls back to plain write for other
 * descriptors. IoError holds a kind, an optional message and an OS code, and `text()` turns these
 * into one line.
 */
#include "bridge/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/os_error.h"

namespace quillo::bridge {

// Other and Os share the generic text. `text()` answers Os itself from the OS code, so only a bare
// Other normally lands here.
std::string_view describe(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::UnexpectedEof:
            return "unexpected end of file";
        case IoErrorKind::InvalidData:
            return "invalid data";
        case IoErrorKind::InvalidInput:
            return "invalid input parameter";
        case IoErrorKind::WriteZero:
            return "write zero";
        case IoErrorKind::TimedOut:
            return "timed out";
        case IoErrorKind::Other:
        case IoErrorKind::Os:
            break;
    }
    return "other error";
}

std::string IoError::text() const {
    if (message) {
        return *message;
    }
    if (kind == IoErrorKind::Os) {
        return base::os_error_text(os_code);
    }
    return std::string(describe(kind));
}

// A broken pipe or reset connection reads as 0, the same as end of stream, so a peer that hangs up
// ends reading instead of raising an error.
std::expected<std::size_t, IoError> FdStream::read(std::span<char> buffer) {
    while (true) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
            return 0;
        }
        return std::unexpected(IoError::os(errno));
    }
}

// MSG_NOSIGNAL turns a closed peer into EPIPE rather than SIGPIPE. On ENOTSOCK the stream
// remembers it is not a socket, and every later write goes straight to write().
std::expected<std::size_t, IoError> FdStream::write(std::span<const char> data) {
    while (true) {
        ssize_t n;
        if (is_socket_) {
            n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) {
                is_socket_ = false;
                continue;
            }
        } else {
            n = ::write(fd_, data.data(), data.size());
        }
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        return std::unexpected(IoError::os(errno));
    }
}

namespace {

// Fills the buffer completely. Returns how many bytes arrived before the stream ended.
std::expected<std::size_t, IoError> read_full(ByteReader& stream, std::span<char> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = stream.read(buffer.subspan(done));
        if (!n) {
            return std::unexpected(std::move(n.error()));
        }
        // A zero read stops the loop early. The caller decides from the returned count whether
        // that was a clean end.
        if (*n == 0) {
            break;
        }
        // The min keeps `done` within the buffer even if a reader reports more bytes than it was
        // given room for.
        done += std::min(*n, buffer.size() - done);
    }
    return done;
}

std::expected<void, IoError> write_all(ByteWriter& stream, std::span<const char> data) {
    while (!data.empty()) {
        auto n = stream.write(data);
        if (!n) {
            return std::unexpected(std::move(n.error()));
        }
        // A zero-byte write would never shrink `data`, so it becomes a WriteZero error instead of
        // an endless loop.
        if (*n == 0) {
            return std::unexpected(IoError::bare(IoErrorKind::WriteZero));
        }
        data = data.subspan(std::min(*n, data.size()));
    }
    return {};
}

}  // namespace

std::expected<std::optional<std::string>, IoError> read_frame(ByteReader& stream) {
    std::array<char, 4> prefix{};
    auto got = read_full(stream, prefix);
    if (!got) {
        // End of stream during the prefix, whether reported as an error or as 1 to 3 bytes, means
        // no frame rather than a failure.
        if (got.error().kind == IoErrorKind::UnexpectedEof) {
            return std::nullopt;
        }
        return std::unexpected(std::move(got.error()));
    }
    if (*got < prefix.size()) {
        return std::nullopt;
    }
    // Assembled little-endian: bytes 0x10 0x01 0x00 0x00 give 0x0110 = 272.
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])) << (8 * i);
    }
    // Checked before the body is allocated, so an oversized prefix never causes a large
    // allocation.
    if (length > MAX_FRAME_LEN) {
        return std::unexpected(IoError::with_message(
            IoErrorKind::InvalidData, "message of " + std::to_string(length) +
                                          " bytes exceeds the " + std::to_string(MAX_FRAME_LEN) +
                                          " byte limit"));
    }
    std::string body(length, '\0');
    auto filled = read_full(stream, body);
    if (!filled) {
        return std::unexpected(std::move(filled.error()));
    }
    // Once a length has been read, a body cut short is an error, unlike an end before the prefix.
    if (*filled < body.size()) {
        return std::unexpected(IoError::with_message(IoErrorKind::UnexpectedEof, "early eof"));
    }
    return body;
}

std::expected<void, IoError> write_frame(ByteWriter& stream, std::string_view body) {
    // Checked before anything is written, so an oversized body leaves the stream untouched.
    if (body.size() > MAX_WRITE_FRAME_LEN) {
        return std::unexpected(
            IoError::with_message(IoErrorKind::InvalidInput, "message too large"));
    }
    const auto length = static_cast<std::uint32_t>(body.size());
    std::array<char, 4> prefix{};
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        prefix[i] = static_cast<char>((length >> (8 * i)) & 0xFFu);
    }
    if (auto r = write_all(stream, prefix); !r) {
        return r;
    }
    if (auto r = write_all(stream, body); !r) {
        return r;
    }
    // Flushing after both parts sends the frame whole.
    return stream.flush();
}

}  // namespace quillo::bridge
