#pragma once
// One thread that runs delayed and repeating work: retry timers, the schedule ticker, the
// progress ticker. Callbacks run on that thread, outside the service's lock, and must be
// short; anything longer goes to a ThreadPool. Time is read from the injected clock, so a test
// with a FakeClock fires timers by stepping the clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "runtime/timed_wait.h"

namespace quillo::runtime {

class TimerService {
    struct State;

  public:
    // A handle to cancel one timer; dropping it leaves the timer running.
    class Timer {
      public:
        Timer() = default;
        // After cancel() returns the callback does not start again, and a run of it on the
        // timer thread has finished (unless cancel is called from that callback itself).
        void cancel();

      private:
        friend class TimerService;
        Timer(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    explicit TimerService(const base::Clock& clock = base::system_clock());
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;
    // Stops the thread; timers not yet due never run.
    ~TimerService();

    // Runs `callback` once, `delay` from now.
    Timer after(std::chrono::nanoseconds delay, std::function<void()> callback);
    // Runs `callback` every `period`, the first time at once or after one period. A tick that
    // comes late is not repeated: the next one is one period after it ran.
    Timer every(std::chrono::nanoseconds period, std::function<void()> callback,
                bool first_at_once);

    // Timers waiting to run.
    std::size_t scheduled() const;
    // The clock its timers are due by, for those that also read the time of what they time.
    const base::Clock& clock() const;

  private:
    Timer add(SteadyTime due, std::chrono::nanoseconds period, std::function<void()> callback);
    void run(std::stop_token stop);

    std::shared_ptr<State> state_;
    std::jthread thread_;
};

}  // namespace quillo::runtime
