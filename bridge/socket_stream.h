#pragma once
// The frame codec's byte stream over a bridge socket connection. Every read and write waits
// under the one IoWait given at construction, so a whole exchange shares one deadline and one
// stop token.

#include "bridge/frame.h"
#include "platform/fd_wait.h"
#include "platform/io_error.h"
#include "platform/local_socket.h"

namespace quillo::bridge {

// The socket layer's error as the bridge reports it: a system error keeps its code, a deadline
// is a bare "timed out", anything else keeps its text.
[[nodiscard]] IoError from_platform(const platform::IoError& error);

class SocketStream final : public ByteReader, public ByteWriter {
  public:
    SocketStream(platform::LocalStream& stream, platform::IoWait wait)
        : stream_(stream), wait_(std::move(wait)) {}

    [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer) override;
    // Writes all of data or fails.
    [[nodiscard]] std::expected<std::size_t, IoError> write(std::span<const char> data) override;
    [[nodiscard]] std::expected<void, IoError> flush() override { return {}; }

  private:
    platform::LocalStream& stream_;
    platform::IoWait wait_;
};

}  // namespace quillo::bridge
