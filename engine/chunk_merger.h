#pragma once
// Collects the HTTP client's body chunks into pieces of at least `target` bytes before they
// cross to the writer, so that the costs paid per writer message (table lock, limiter, channel
// push, pwrite) are paid per 64 KiB or more however small the client's reads are. A chunk
// that is large enough on its own passes through without a copy.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace quillo::engine {

inline constexpr std::size_t kMessageTarget = 64 * 1024;

class ChunkMerger {
  public:
    explicit ChunkMerger(std::size_t target = kMessageTarget) : target_(target) {}

    // A piece once enough bytes are together.
    std::optional<std::string> add(std::string chunk) {
        if (pending_.empty() && chunk.size() >= target_) {
            return chunk;
        }
        if (pending_.capacity() < target_) {
            pending_.reserve(target_);
        }
        pending_.append(chunk);
        if (pending_.size() >= target_) {
            return take_rest();
        }
        return std::nullopt;
    }

    // Whatever is still held (none when nothing is).
    std::optional<std::string> take_rest() {
        if (pending_.empty()) {
            return std::nullopt;
        }
        std::string piece = std::move(pending_);
        pending_.clear();
        return piece;
    }

  private:
    std::size_t target_;
    std::string pending_;
};

}  // namespace quillo::engine
