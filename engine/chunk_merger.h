#pragma once
// Collects the HTTP client's body chunks into pieces of at least `target` bytes before they
// cross to the writer, so that the costs paid per writer message (table lock, limiter, channel
// push, pwrite) are paid per 64 KiB or more however small the client's reads are. A chunk
// that is large enough on its own passes through without a copy, and so does the first of a
// run of small ones: the rest are appended to it. A chunk that was appended is kept, emptied,
// for take_spare, so that its buffer can receive again.
//
// Bytes are counted as received only once they leave here, so held bytes are not held for
// long: on a body that trickles in, a piece goes out as soon as its first bytes have waited
// kMessageHold, however small it is. At that pace the cost per message no longer matters.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace quillo::engine {

inline constexpr std::size_t kMessageTarget = 64 * 1024;
inline constexpr std::chrono::milliseconds kMessageHold{200};

class ChunkMerger {
  public:
    using Time = std::chrono::steady_clock::time_point;

    explicit ChunkMerger(std::size_t target = kMessageTarget) : target_(target) {}

    // A piece once enough bytes are together, or once the held ones have waited long enough;
    // `now` is when the chunk arrived.
    std::optional<std::string> add(std::string chunk, Time now) {
        if (pending_.empty()) {
            if (chunk.size() >= target_) {
                return chunk;
            }
            pending_ = std::move(chunk);
            if (pending_.capacity() < target_) {
                pending_.reserve(target_);
            }
            held_since_ = now;
            return std::nullopt;
        }
        pending_.append(chunk);
        spare_ = std::move(chunk);
        spare_.clear();
        if (pending_.size() >= target_ || now - held_since_ >= kMessageHold) {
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

    // Whether the last chunk appended left a buffer of its own (more than a short string's).
    bool has_spare() const { return spare_.capacity() > std::string().capacity(); }
    // That buffer, empty; an empty string when there is none.
    std::string take_spare() { return std::exchange(spare_, {}); }

  private:
    std::size_t target_;
    std::string pending_;
    std::string spare_;
    Time held_since_{};  // when the first held byte arrived
};

}  // namespace quillo::engine
