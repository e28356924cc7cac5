/*
 * Checks read_frame and write_frame against real Unix socket pairs, a pipe and a scripted stream.
 * A frame is a four-byte little-endian length followed by the body. read_frame's result separates
 * three outcomes: an error, an empty optional for a clean end of stream, and a body. The tests pin
 * the limit of 1048576 body bytes, the exact error texts, how many bytes a refused read leaves
 * unread, and that writing refuses only what the length field cannot hold.
 */
#include "bridge/frame.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace quillo::bridge {
namespace {

// Both ends of a Unix stream socket. Reads time out after a few seconds, so a test whose data
// never comes fails instead of hanging.
class SocketPair {
  public:
    // Both descriptors get ten-second send and receive timeouts, so a blocked write also fails
    // instead of hanging.
    SocketPair() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        timeval budget{10, 0};
        for (int fd : fds_) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &budget, sizeof budget);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &budget, sizeof budget);
        }
    }
    ~SocketPair() {
        close_writer();
        close_reader();
    }
    int reader() const { return fds_[0]; }
    int writer() const { return fds_[1]; }

    void send_raw(std::string_view bytes) const {
        ASSERT_EQ(::write(writer(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    void close_writer() { close_end(1); }
    void close_reader() { close_end(0); }

  private:
    // A closed end is marked -1, so the destructor does not close a descriptor a second time after
    // an explicit close_writer or close_reader.
    void close_end(int i) {
        if (fds_[i] >= 0) {
            ::close(fds_[i]);
            fds_[i] = -1;
        }
    }
    int fds_[2] = {-1, -1};
};

// Little-endian encoding of a length field: le32(7) gives the bytes 7, 0, 0, 0.
std::string le32(std::uint32_t n) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    return out;
}

TEST(ReadFrame, EndsQuietlyWhenTheLengthIsIncomplete) {
    // Zero to three bytes of a length followed by the peer closing count as a clean end of stream,
    // not as an error.
    for (std::size_t sent = 0; sent <= 3; ++sent) {
        SCOPED_TRACE(sent);
        SocketPair pair;
        pair.send_raw(std::string(sent, '\x01'));
        pair.close_writer();
        FdStream stream(pair.reader());
        auto frame = read_frame(stream);
        ASSERT_TRUE(frame.has_value()) << frame.error().text();
        EXPECT_FALSE(frame->has_value());
    }
}

TEST(ReadFrame, ReadsLittleEndianLengthAndBody) {
    SocketPair pair;
    pair.send_raw(std::string("\x05\x00\x00\x00hello", 9));
    FdStream stream(pair.reader());
    auto frame = read_frame(stream);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    EXPECT_EQ(frame->value(), "hello");
}

// A zero length is a frame with an empty body, distinct from end of stream, which the following
// read then reports.
TEST(ReadFrame, EmptyBodyIsAFrame) {
    SocketPair pair;
    pair.send_raw(le32(0));
    pair.close_writer();
    FdStream stream(pair.reader());
    auto frame = read_frame(stream);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    ASSERT_TRUE(frame->has_value());
    EXPECT_EQ(frame->value(), "");
    auto next = read_frame(stream);
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->has_value());
}

TEST(ReadFrame, AcceptsABodyOfExactlyTheLimit) {
    SocketPair pair;
    std::string body(MAX_FRAME_LEN, 'x');
    body.front() = '[';
    body.back() = ']';
    // A body this large can block the writer until the reader drains the socket, so it is written
    // from a thread that the jthread joins at scope end.
    std::jthread sender([&] {
        FdStream out(pair.writer());
        EXPECT_TRUE(write_frame(out, body).has_value());
    });
    FdStream stream(pair.reader());
    auto frame = read_frame(stream);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    ASSERT_TRUE(frame->has_value());
    EXPECT_EQ(frame->value().size(), MAX_FRAME_LEN);
    // EXPECT_TRUE keeps a failure from printing both megabyte-sized strings.
    EXPECT_TRUE(frame->value() == body);
}

// Only the four length bytes are consumed on refusal: the three bytes after them are still
// readable from the socket.
TEST(ReadFrame, RefusesOneByteOverTheLimitWithoutReadingTheBody) {
    SocketPair pair;
    pair.send_raw(le32(MAX_FRAME_LEN + 1) + "abc");
    FdStream stream(pair.reader());
    auto frame = read_frame(stream);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(frame.error().text(), "message of 1048577 bytes exceeds the 1048576 byte limit");
    char rest[3];
    ASSERT_EQ(::read(pair.reader(), rest, sizeof rest), 3);
    EXPECT_EQ(std::string_view(rest, 3), "abc");
}

// The largest possible length is refused like any other length over the limit, with its full
// decimal value in the text.
TEST(ReadFrame, LargestLengthFieldIsRefusedToo) {
    SocketPair pair;
    pair.send_raw(le32(0xFFFFFFFFu));
    FdStream stream(pair.reader());
    auto frame = read_frame(stream);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().text(), "message of 4294967295 bytes exceeds the 1048576 byte limit");
}

// A body cut short is an error, unlike a length cut short.
TEST(ReadFrame, BodyCutShortIsEarlyEof) {
    SocketPair pair;
    pair.send_raw(le32(10) + "abcd");
    pair.close_writer();
    FdStream stream(pair.reader());
    auto frame = read_frame(stream);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(frame.error().text(), "early eof");
}

TEST(ReadFrame, TwoFramesBackToBack) {
    SocketPair pair;
    pair.send_raw(le32(3) + "one" + le32(5) + "three");
    pair.close_writer();
    FdStream stream(pair.reader());
    auto first = read_frame(stream);
    auto second = read_frame(stream);
    auto third = read_frame(stream);
    ASSERT_TRUE(first && first->has_value());
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ(first->value(), "one");
    EXPECT_EQ(second->value(), "three");
    ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(third->has_value());
}

TEST(ReadFrame, PeerClosingWithUnreadDataIsEndOfStream) {
    // A Unix socket reports ECONNRESET to the reader when the peer closes with data of ours
    // still unread; that is a peer going away, not a failure.
    SocketPair pair;
    ASSERT_EQ(::write(pair.reader(), "zz", 2), 2);
    pair.close_writer();
    FdStream stream(pair.reader());
    auto frame = read_frame(stream);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    EXPECT_FALSE(frame->has_value());
}

// Scripted stream for the cases a socket cannot produce on demand.
class ScriptedStream final : public ByteReader, public ByteWriter {
  public:
    // Consumed one entry per read: an error entry is returned as is, and a success entry's count
    // is ignored.
    std::vector<std::expected<std::size_t, IoError>> reads;
    std::string to_read;
    std::size_t write_chunk = SIZE_MAX;
    bool write_zero = false;
    std::string written;
    int flushes = 0;

    std::expected<std::size_t, IoError> read(std::span<char> buffer) override {
        if (!reads.empty()) {
            auto next = reads.front();
            reads.erase(reads.begin());
            if (!next) {
                return next;
            }
        }
        // At most two bytes per call, so read_frame has to loop over short reads.
        const std::size_t n = std::min({buffer.size(), to_read.size(), std::size_t{2}});
        std::copy_n(to_read.begin(), n, buffer.begin());
        to_read.erase(0, n);
        return n;
    }
    // write_chunk caps each write to make write_frame loop, and write_zero makes every write
    // report zero bytes.
    std::expected<std::size_t, IoError> write(std::span<const char> data) override {
        if (write_zero) {
            return 0;
        }
        const std::size_t n = std::min(data.size(), write_chunk);
        written.append(data.data(), n);
        return n;
    }
    std::expected<void, IoError> flush() override {
        ++flushes;
        return {};
    }
};

TEST(ReadFrame, StreamErrors) {
    struct Case {
        const char* name;
        std::string data;
        IoError error;
        bool end_of_stream;
        std::string text;
    };
    // An UnexpectedEof while the length is still incomplete counts as end of stream; the other
    // errors come back with their own texts.
    const std::vector<Case> cases = {
        {"eof error in length", "\x01", IoError::bare(IoErrorKind::UnexpectedEof), true, ""},
        {"os error in length", "", IoError::os(EIO), false, "Input/output error (os error 5)"},
        {"timed out", "", IoError::bare(IoErrorKind::TimedOut), false, "timed out"},
        {"error in body", le32(4) + "ab", IoError::os(EBADF), false,
         "Bad file descriptor (os error 9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream;
        stream.to_read = c.data;
        // Let the data arrive, then fail.
        for (std::size_t i = 0; i < (c.data.size() + 1) / 2; ++i) {
            // (size + 1) / 2 reads cover the data at two bytes each: the six bytes of le32(4) +
            // "ab" take three reads, and a single byte takes one.
            stream.reads.emplace_back(0);
        }
        stream.reads.emplace_back(std::unexpected(c.error));
        auto frame = read_frame(stream);
        if (c.end_of_stream) {
            ASSERT_TRUE(frame.has_value());
            EXPECT_FALSE(frame->has_value());
        } else {
            ASSERT_FALSE(frame.has_value());
            EXPECT_EQ(frame.error().text(), c.text);
        }
    }
}

TEST(WriteFrame, WritesLengthThenBodyAndFlushes) {
    ScriptedStream stream;
    // One-byte writes make write_frame loop over partial writes; the result must still be the
    // length, then the body, then exactly one flush.
    stream.write_chunk = 1;
    ASSERT_TRUE(write_frame(stream, "{\"v\":1}").has_value());
    EXPECT_EQ(stream.written, le32(7) + "{\"v\":1}");
    EXPECT_EQ(stream.flushes, 1);

    ScriptedStream empty;
    ASSERT_TRUE(write_frame(empty, "").has_value());
    EXPECT_EQ(empty.written, le32(0));
}

// A write that accepts nothing must end the frame write with WriteZero instead of being retried.
TEST(WriteFrame, WriteOfZeroBytesFails) {
    ScriptedStream stream;
    stream.write_zero = true;
    auto r = write_frame(stream, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::WriteZero);
    EXPECT_EQ(r.error().text(), "write zero");
}

// write_frame does not apply the read limit. All 1048577 bytes are sent, the reader refuses after
// the length, and the remaining bytes, counted until the sender's close gives end of file, must
// equal the body size.
TEST(WriteFrame, WritesBodiesLargerThanTheReadLimit) {
    SocketPair pair;
    const std::string body(MAX_FRAME_LEN + 1, 'y');
    std::jthread sender([&] {
        FdStream out(pair.writer());
        EXPECT_TRUE(write_frame(out, body).has_value());
        pair.close_writer();
    });
    FdStream stream(pair.reader());
    auto frame = read_frame(stream);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().text(), "message of 1048577 bytes exceeds the 1048576 byte limit");
    std::size_t rest = 0;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(pair.reader(), buffer, sizeof buffer);
        ASSERT_GE(n, 0) << errno;
        if (n == 0) {
            break;
        }
        rest += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(rest, body.size());
}

TEST(WriteFrame, RefusesBodiesThatDoNotFitTheLengthField) {
    // Address space only: the pages are never touched because nothing may be written.
    const std::size_t size = std::size_t{0xFFFFFFFFu} + 1;
    // 2^32 bytes is one more than a 32-bit length field can hold, so write_frame must refuse it
    // before any write or flush.
    void* area =
        ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) {
        GTEST_SKIP() << "no address space for a 4 GiB mapping";
    }
    ScriptedStream stream;
    auto r = write_frame(stream, std::string_view(static_cast<const char*>(area), size));
    ::munmap(area, size);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text(), "message too large");
    EXPECT_EQ(stream.written, "");
    EXPECT_EQ(stream.flushes, 0);
}

// The write to a closed peer must come back as EPIPE instead of ending the process with SIGPIPE.
TEST(WriteFrame, PeerGoneIsAnOsErrorNotASignal) {
    SocketPair pair;
    pair.close_reader();
    FdStream stream(pair.writer());
    auto r = write_frame(stream, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::Os);
    EXPECT_EQ(r.error().os_code, EPIPE);
    EXPECT_EQ(r.error().text(), "Broken pipe (os error 32)");
}

// FdStream is used on pipe descriptors as well as sockets, and the write end is closed before
// reading.
TEST(WriteFrame, WorksOnAPipeToo) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        FdStream out(fds[1]);
        ASSERT_TRUE(write_frame(out, "abc").has_value());
        ::close(fds[1]);
    }
    FdStream in(fds[0]);
    auto frame = read_frame(in);
    ::close(fds[0]);
    ASSERT_TRUE(frame && frame->has_value());
    EXPECT_EQ(frame->value(), "abc");
}

}  // namespace
}  // namespace quillo::bridge
