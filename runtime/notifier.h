#pragma once
// Wake-all notifier with register-then-wait semantics. A waiter takes a Listener before it
// looks at the shared state it cares about, then waits on it; notify_all() wakes every
// listener registered at that moment, including one that has not started waiting yet, so a
// wake-up sent between the check and the wait is never lost.
//
// notify_all() with no listener registered costs one atomic load: hot paths may call it on
// every step.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "base/clock.h"
#include "runtime/timed_wait.h"

namespace quillo::runtime {

class Notifier {
  public:
    class Listener {
      public:
        Listener(Listener&& other) noexcept;
        Listener& operator=(Listener&&) = delete;
        ~Listener();

      private:
        friend class Notifier;
        Listener(Notifier* notifier, std::uint64_t generation)
            : notifier_(notifier), generation_(generation) {}
        Notifier* notifier_;
        std::uint64_t generation_;
    };

    enum class WaitResult { Notified, TimedOut, Stopped };

    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    [[nodiscard]] Listener listen();
    void notify_all();

    // Until a notify_all() after `listener` was taken, or `stop`.
    WaitResult wait(const Listener& listener, std::stop_token stop);
    // The same, also ending when `clock` reaches `deadline`.
    WaitResult wait_until(const Listener& listener, const base::Clock& clock, std::stop_token stop,
                          SteadyTime deadline);

  private:
    std::atomic<std::uint64_t> listeners_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::mutex mutex_;
    std::condition_variable_any cv_;
};

}  // namespace quillo::runtime
