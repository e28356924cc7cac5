// Frames arrive from the browser and from the bridge socket. Whatever the bytes, reading must
// end (no byte is read twice, every call consumes or stops), never hand out more than the limit,
// and fail only with the two texts the peer can be told.
// fuzz-sources: bridge/frame.cpp base/os_error.cpp
// fuzz-requires: expected

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/frame.h"

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Hands out the input in reads of a fixed size, like a socket that delivers small pieces.
class ChunkedStream final : public quillo::bridge::ByteReader {
  public:
    ChunkedStream(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
    std::expected<std::size_t, quillo::bridge::IoError> read(std::span<char> buffer) override {
        const std::size_t n = std::min({buffer.size(), data_.size() - offset_, chunk_});
        std::copy_n(data_.data() + offset_, n, buffer.data());
        offset_ += n;
        return n;
    }
    std::size_t offset() const { return offset_; }

  private:
    std::string_view data_;
    std::size_t chunk_;
    std::size_t offset_ = 0;
};

std::uint32_t length_at(std::string_view data, std::size_t at) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = 1 + bytes[0] % 7;
    const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    ChunkedStream stream(data, chunk);
    while (true) {
        const std::size_t start = stream.offset();
        auto frame = quillo::bridge::read_frame(stream);
        if (!frame) {
            const std::string text = frame.error().text();
            require(data.size() - start >= 4);
            const std::uint32_t announced = length_at(data, start);
            if (announced > quillo::bridge::MAX_FRAME_LEN) {
                require(text == "message of " + std::to_string(announced) +
                                    " bytes exceeds the 1048576 byte limit");
                require(stream.offset() == start + 4);
            } else {
                require(text == "early eof");
                require(data.size() - start - 4 < announced);
            }
            return 0;
        }
        if (!frame->has_value()) {
            require(data.size() - start < 4);
            return 0;
        }
        const std::string& body = **frame;
        require(body.size() <= quillo::bridge::MAX_FRAME_LEN);
        require(body.size() == length_at(data, start));
        require(data.substr(start + 4, body.size()) == body);
        require(stream.offset() == start + 4 + body.size());
    }
}
