#pragma once
// How much memory a download's bytes may take on their way from the network to the disk.
//
// Three things hold received bytes: the HTTP client's chunk being filled (and libcurl's own
// receive buffer beneath it), the writer's channel, and the buffer pool that hands written
// buffers back to the network tasks. Each is bounded in bytes, not only in pieces: a chunk is
// at most kReceiveBuffer and never grows, the channel holds at most kQueuedBytes whatever its
// message count, and the pool keeps no more buffers than the channel can hold plus
// kPooledBeyondQueue for the chunks that the network tasks are filling meanwhile. So one
// download holds about kQueuedBytes plus a few receive buffers per connection.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace quillo::engine {

// libcurl's receive buffer, and the largest chunk the client gathers before it pauses.
inline constexpr std::size_t kReceiveBuffer = 128 * 1024;
// Bytes queued for the writer at most: 32 full chunks, about 50 ms of a fast disk.
inline constexpr std::uint64_t kQueuedBytes = 4 * 1024 * 1024;
// Buffers kept for reuse beyond what the queue can hold.
inline constexpr std::size_t kPooledBeyondQueue = 48;

// The bytes in a writer's channel. A sender takes room for its message before it queues it and
// the writer gives the room back once the bytes are written; a message larger than the whole
// budget waits until the queue is empty. Closed by the writer when it ends: waiting senders
// fail then.
class QueuedBytes {
  public:
    explicit QueuedBytes(std::uint64_t limit) : limit_(limit) {}
    QueuedBytes(const QueuedBytes&) = delete;
    QueuedBytes& operator=(const QueuedBytes&) = delete;

    enum class Taken { Yes, Canceled, Closed };
    Taken take(std::uint64_t bytes, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        const bool ready = room_.wait(lock, stop, [&] {
            return closed_ || used_ == 0 || (used_ <= limit_ && bytes <= limit_ - used_);
        });
        --waiting_;
        if (closed_) {
            return Taken::Closed;
        }
        if (!ready) {
            return Taken::Canceled;
        }
        used_ += bytes;
        return Taken::Yes;
    }

    // Wakes the waiting senders, if any: the writer gives room back in batches (Writer's
    // kRoomBatch), so that one wake-up lets several of them go on.
    void give_back(std::uint64_t bytes) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            used_ -= bytes < used_ ? bytes : used_;
            wake = waiting_ > 0;
        }
        if (wake) {
            room_.notify_all();
        }
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        room_.notify_all();
    }

    std::uint64_t used() const {
        std::lock_guard lock(mutex_);
        return used_;
    }

  private:
    const std::uint64_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable_any room_;
    std::uint64_t used_ = 0;
    std::size_t waiting_ = 0;
    bool closed_ = false;
};

}  // namespace quillo::engine
