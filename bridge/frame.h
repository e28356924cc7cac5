#pragma once
// Frames of the browser bridge: a 4-byte little-endian body length, then that many bytes of
// UTF-8 JSON. The same framing runs on the native host's standard input and output and on the
// bridge socket, so the codec works on any byte stream; `FdStream` adapts a file descriptor.
//
// The operations keep no state between calls. One stream is read by one thread at a time and
// written by one thread at a time: a frame is written as two writes (length, body), so two
// writers on one stream would interleave their frames.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillo::bridge {

// The largest body `read_frame` accepts, in every direction and in both programs.
inline constexpr std::size_t MAX_FRAME_LEN = 1048576;
// The largest body `write_frame` can announce in its 32-bit length field.
inline constexpr std::uint64_t MAX_WRITE_FRAME_LEN = 0xFFFFFFFFu;

enum class IoErrorKind { UnexpectedEof, InvalidData, InvalidInput, WriteZero, TimedOut, Other, Os };

// A failed read or write. Its text is the message it was made with, else the kind's own
// description ("unexpected end of file", "write zero", ...), or for an operating-system error
// "<system message> (os error N)".
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int os_code = 0;
    std::optional<std::string> message;

    static IoError bare(IoErrorKind kind) { return IoError{kind, 0, std::nullopt}; }
    static IoError with_message(IoErrorKind kind, std::string text) {
        return IoError{kind, 0, std::move(text)};
    }
    static IoError os(int code) { return IoError{IoErrorKind::Os, code, std::nullopt}; }

    [[nodiscard]] std::string text() const;
    friend bool operator==(const IoError&, const IoError&) = default;
};

// The description of a bare error of this kind.
[[nodiscard]] std::string_view describe(IoErrorKind kind);

class ByteReader {
  public:
    virtual ~ByteReader() = default;
    // Reads at most buffer.size() bytes; 0 means the stream has ended.
    [[nodiscard]] virtual std::expected<std::size_t, IoError> read(std::span<char> buffer) = 0;
};

class ByteWriter {
  public:
    virtual ~ByteWriter() = default;
    // Writes a prefix of the data and returns its length; 0 means nothing could be written.
    [[nodiscard]] virtual std::expected<std::size_t, IoError> write(std::span<const char> data) = 0;
    [[nodiscard]] virtual std::expected<void, IoError> flush() = 0;
};

// A byte stream over a descriptor that the caller owns and keeps open (standard input and
// output, one end of a Unix socket). Calls block; an interrupted call is repeated. A read that
// fails because the other end closed (EPIPE, ECONNRESET) counts as the end of the stream, so a
// peer that goes away between frames is an ordinary end. Writes to a socket never raise SIGPIPE.
class FdStream final : public ByteReader, public ByteWriter {
  public:
    explicit FdStream(int fd) : fd_(fd) {}

    [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer) override;
    [[nodiscard]] std::expected<std::size_t, IoError> write(std::span<const char> data) override;
    // Descriptors have no user-space buffer to push out.
    [[nodiscard]] std::expected<void, IoError> flush() override { return {}; }

    [[nodiscard]] int fd() const { return fd_; }

  private:
    int fd_;
    bool is_socket_ = true;
};

// One frame read: the body, or std::nullopt when the stream ended before a whole length field
// arrived (0 to 3 bytes of it). A length over MAX_FRAME_LEN fails with invalid data before any
// body byte is read, leaving the stream inside the frame; a body cut short fails with
// "early eof".
[[nodiscard]] std::expected<std::optional<std::string>, IoError> read_frame(ByteReader& stream);

// Writes one frame and flushes. Refuses only bodies that do not fit the length field.
[[nodiscard]] std::expected<void, IoError> write_frame(ByteWriter& stream, std::string_view body);

}  // namespace quillo::bridge
