#pragma once
// Bounded many-to-one channel: the range workers' hand-off to a download's writer thread. A
// full channel makes senders wait, which is what slows the network down to the disk's pace.
// Both ends wait only in condition waits with a stop token, so cancelling either side wakes it
// at once.
//
// close() is called by either end: senders then fail with Closed; the receiver still gets what
// was sent before and then Closed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <stop_token>

namespace quillo::runtime {

enum class ChannelError { Closed, Canceled };

template <class T>
class BoundedChannel {
  public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Waits for a place. On failure the value is dropped.
    [[nodiscard]] std::expected<void, ChannelError> send(T value, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        const bool ready =
            not_full_.wait(lock, stop, [&] { return closed_ || queue_.size() < capacity_; });
        if (closed_) {
            return std::unexpected(ChannelError::Closed);
        }
        if (!ready) {
            return std::unexpected(ChannelError::Canceled);
        }
        queue_.push_back(std::move(value));
        lock.unlock();
        not_empty_.notify_one();
        return {};
    }

    // Waits for a message; Closed once the channel is closed and empty.
    [[nodiscard]] std::expected<T, ChannelError> receive(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        const bool ready = not_empty_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
        if (!queue_.empty()) {
            T value = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            not_full_.notify_one();
            return value;
        }
        if (!ready) {
            return std::unexpected(ChannelError::Canceled);
        }
        return std::unexpected(ChannelError::Closed);
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        not_full_.notify_all();
        not_empty_.notify_all();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    std::size_t capacity() const { return capacity_; }

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable_any not_full_;
    std::condition_variable_any not_empty_;
    std::deque<T> queue_;
    bool closed_ = false;
};

}  // namespace quillo::runtime
