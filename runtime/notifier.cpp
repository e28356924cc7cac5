#include "runtime/notifier.h"

namespace quillo::runtime {

Notifier::Listener::Listener(Listener&& other) noexcept
    : notifier_(other.notifier_), generation_(other.generation_) {
    other.notifier_ = nullptr;
}

Notifier::Listener::~Listener() {
    if (notifier_ != nullptr) {
        notifier_->listeners_.fetch_sub(1, std::memory_order_seq_cst);
    }
}

Notifier::Listener Notifier::listen() {
    // The count goes up before the generation is read: a notifier that then finds no listener
    // made its state change before this listener looks at the state (the caller's own lock
    // orders the two), so nothing is missed.
    listeners_.fetch_add(1, std::memory_order_seq_cst);
    return Listener(this, generation_.load(std::memory_order_seq_cst));
}

void Notifier::notify_all() {
    if (listeners_.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1, std::memory_order_seq_cst);
    }
    cv_.notify_all();
}

Notifier::WaitResult Notifier::wait(const Listener& listener, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (cv_.wait(lock, stop, [&] { return generation_.load() != listener.generation_; })) {
        return WaitResult::Notified;
    }
    return WaitResult::Stopped;
}

Notifier::WaitResult Notifier::wait_until(const Listener& listener, const base::Clock& clock,
                                          std::stop_token stop, SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    const auto notified = [&] { return generation_.load() != listener.generation_; };
    if (runtime::wait_until(clock, cv_, lock, stop, deadline, notified)) {
        return WaitResult::Notified;
    }
    return stop.stop_requested() ? WaitResult::Stopped : WaitResult::TimedOut;
}

}  // namespace quillo::runtime
