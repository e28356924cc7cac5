/*
 * Hands out permits in arrival order from a shared State: a caller takes one at once only when one
 * is free and nobody queues, otherwise it queues a waiter that a released permit goes to directly.
 * Each Permit holds the State, so it can be released after the Semaphore is gone.
 */
#include "runtime/semaphore.h"

namespace quillo::runtime {

struct Semaphore::State {
    struct Waiter {
        std::condition_variable_any cv;
        bool granted = false;
    };

    std::mutex mutex;
    std::size_t available = 0;
    std::list<Waiter*> queue;  // oldest first

    // Called with the mutex held: the permit goes to the oldest waiter, or back to the pool.
    void give_back() {
        if (queue.empty()) {
            ++available;
            return;
        }
        Waiter* next = queue.front();
        queue.pop_front();
        next->granted = true;
        next->cv.notify_one();
    }
};

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
    state_->available = permits;
}

std::expected<Semaphore::Permit, Canceled> Semaphore::acquire(std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    // The empty-queue check keeps a newcomer from taking a permit ahead of earlier waiters.
    if (state_->available > 0 && state_->queue.empty()) {
        --state_->available;
        return Permit(state_);
    }
    // The waiter lives on this frame, so it must be off the queue before returning: give_back pops
    // it when granting, and a stop erases it below.
    State::Waiter waiter;
    const auto it = state_->queue.insert(state_->queue.end(), &waiter);
    // The predicate is rechecked on stop, so a permit granted just as the stop arrives is still
    // returned.
    if (waiter.cv.wait(lock, stop, [&] { return waiter.granted; })) {
        return Permit(state_);
    }
    state_->queue.erase(it);
    return std::unexpected(Canceled{});
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->available > 0 && state_->queue.empty()) {
        --state_->available;
        return Permit(state_);
    }
    return std::nullopt;
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Semaphore::Permit::~Permit() {
    release();
}

void Semaphore::Permit::release() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->give_back();
    }
    state_.reset();
}

}  // namespace quillo::runtime
