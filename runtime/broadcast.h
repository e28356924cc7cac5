#pragma once
// One-to-many channel of a fixed capacity: the manager's state changes. Sending never waits;
// the ring keeps the last `capacity` messages and every receiver has its own cursor into it.
// A receiver that falls more than `capacity` behind loses the oldest messages and is told how
// many on its next receive, then goes on with the oldest message still held. Once the sender
// is gone (or closed) a receiver gets what is left and then Closed.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace quillo::runtime {

struct BroadcastError {
    enum class Kind { Lagged, Closed, Canceled };
    Kind kind = Kind::Closed;
    std::uint64_t missed = 0;  // for Lagged
    friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t capacity) : ring(capacity == 0 ? 1 : capacity) {}
    std::mutex mutex;
    std::condition_variable_any cv;
    std::vector<std::optional<T>> ring;
    std::uint64_t next_seq = 0;  // sequence number of the next message sent
    std::size_t receivers = 0;
    bool closed = false;

    std::uint64_t oldest_held() const {
        return next_seq > ring.size() ? next_seq - ring.size() : 0;
    }
};

}  // namespace detail

template <class T>
class BroadcastChannel {
  public:
    explicit BroadcastChannel(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
    BroadcastChannel(const BroadcastChannel&) = delete;
    BroadcastChannel& operator=(const BroadcastChannel&) = delete;
    ~BroadcastChannel() { close(); }

    // Returns the number of receivers that will see the message; with none it is dropped.
    std::size_t send(T value) {
        std::size_t receivers = 0;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed || state_->receivers == 0) {
                return 0;
            }
            receivers = state_->receivers;
            state_->ring[state_->next_seq % state_->ring.size()] = std::move(value);
            ++state_->next_seq;
        }
        state_->cv.notify_all();
        return receivers;
    }

    // A receiver of every message sent after this call.
    BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(state_); }

    void close() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->cv.notify_all();
    }

  private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), cursor_(other.cursor_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }
    }

    // The next message; Lagged (with the count lost) when the ring has moved past this
    // receiver; Closed when the sender is gone and everything was read; Canceled on stop.
    [[nodiscard]] std::expected<T, BroadcastError> receive(std::stop_token stop) {
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        s.cv.wait(lock, stop, [&] { return s.closed || cursor_ < s.next_seq; });
        const std::uint64_t oldest = s.oldest_held();
        if (cursor_ < oldest) {
            const std::uint64_t missed = oldest - cursor_;
            cursor_ = oldest;
            return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
        }
        if (cursor_ < s.next_seq) {
            T value = *s.ring[cursor_ % s.ring.size()];
            ++cursor_;
            return value;
        }
        if (s.closed) {
            return std::unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
        }
        return std::unexpected(BroadcastError{BroadcastError::Kind::Canceled, 0});
    }

  private:
    friend class BroadcastChannel<T>;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        cursor_ = state_->next_seq;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t cursor_ = 0;
};

}  // namespace quillo::runtime
