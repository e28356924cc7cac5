#pragma once
// The one timed wait of the runtime: a condition wait that ends when its predicate holds, its
// stop token fires or the clock reaches a deadline. On the system clock it is a plain
// wait_until; on a clock that moves only when told (base::FakeClock) it subscribes to the
// clock's moves, so a test that steps the clock wakes the sleeper without any real sleep.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/clock.h"

namespace quillo::runtime {

using SteadyTime = base::Clock::SteadyTime;

// now + wait, saturated at the largest time point instead of overflowing; a negative wait
// counts as none.
inline SteadyTime deadline_after(SteadyTime now, std::chrono::nanoseconds wait) {
    if (wait <= std::chrono::nanoseconds::zero()) {
        return now;
    }
    if (now.time_since_epoch() > SteadyTime::duration::max() - wait) {
        return SteadyTime::max();
    }
    return now + wait;
}

// Waits with `lock` (locked on entry and on return) until `pred()` holds, `stop` is requested
// or `clock` reaches `deadline`. Returns `pred()`, as std::condition_variable_any does. The
// caller must hold no lock besides `lock`: on a fake clock the subscription is made and dropped
// with `lock` released.
template <class Pred>
bool wait_until(const base::Clock& clock, std::condition_variable_any& cv,
                std::unique_lock<std::mutex>& lock, std::stop_token stop, SteadyTime deadline,
                Pred pred) {
    if (pred()) {
        return true;
    }
    std::mutex& mutex = *lock.mutex();
    lock.unlock();
    auto subscription = clock.on_advance([&mutex, &cv] {
        // Taking the mutex orders the wake after the sleeper's check of the time.
        { std::lock_guard guard(mutex); }
        cv.notify_all();
    });
    lock.lock();
    if (!subscription) {
        return cv.wait_until(lock, stop, deadline, pred);
    }
    cv.wait(lock, stop, [&] { return pred() || clock.steady_now() >= deadline; });
    lock.unlock();
    subscription.reset();
    lock.lock();
    return pred();
}

// The same without a predicate: ends at the deadline or on stop. Returns whether it was
// stopped.
inline bool sleep_until(const base::Clock& clock, std::stop_token stop, SteadyTime deadline) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    wait_until(clock, cv, lock, stop, deadline, [] { return false; });
    return stop.stop_requested();
}

}  // namespace quillo::runtime
