#pragma once
// Every module reads time through a Clock so that tests can step it. Wall time is Unix
// milliseconds (what the store writes); steady time measures intervals and timeouts; local
// time carries the weekday for the schedule.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace quillo::base {

struct LocalTime {
    int year = 1970;
    int month = 1;          // 1..12
    int day = 1;            // 1..31
    int weekday = 4;        // 0 = Sunday .. 6 = Saturday
    int minute_of_day = 0;  // 0..1439
    int second = 0;
};

// The wall time `unix_seconds` in the system's time zone (TZ, else /etc/localtime), as
// local_now() reports it; daylight-saving changes are the zone's. The zone is looked up at
// every call, so a change of it counts from the next call on.
LocalTime local_time_at(std::int64_t unix_seconds);

class Clock {
  public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Unix milliseconds; 0 when the system clock reads before 1970.
    virtual std::int64_t now_unix_ms() const = 0;
    virtual SteadyTime steady_now() const = 0;
    virtual LocalTime local_now() const = 0;
    // Wall time in nanoseconds since the epoch; 0 before 1970. Clocks without sub-millisecond
    // resolution report whole milliseconds.
    virtual std::int64_t now_unix_ns() const { return now_unix_ms() * 1'000'000; }

    // Timed waits. A real clock's deadlines pass by themselves, so a wait simply uses its
    // deadline (this returns null). A clock that moves only when told calls `wake` on the
    // mover's thread after every move, until the returned subscription is destroyed; the wait
    // then re-reads steady_now(). Destroying the subscription waits for a running `wake`, so
    // `wake` must not take a lock that is held while a subscription is made or destroyed.
    class Subscription {
      public:
        virtual ~Subscription() = default;
    };
    [[nodiscard]] virtual std::unique_ptr<Subscription> on_advance(
        std::function<void()> wake) const {
        (void)wake;
        return nullptr;
    }
};

class SystemClock final : public Clock {
  public:
    std::int64_t now_unix_ms() const override;
    SteadyTime steady_now() const override;
    LocalTime local_now() const override;
    std::int64_t now_unix_ns() const override;
};

// The process-wide system clock, for code paths that have no injected clock of their own.
const Clock& system_clock();

// A clock that moves only when told. Thread-safe, so a test can step it while workers read it.
class FakeClock final : public Clock {
  public:
    explicit FakeClock(std::int64_t unix_ms = 1'700'000'000'000);

    std::int64_t now_unix_ms() const override;
    SteadyTime steady_now() const override;
    LocalTime local_now() const override;
    std::int64_t now_unix_ns() const override;
    [[nodiscard]] std::unique_ptr<Subscription> on_advance(
        std::function<void()> wake) const override;

    // Moves wall and steady time forward together and wakes the timed waits.
    void advance(std::chrono::nanoseconds by);
    void set_unix_ms(std::int64_t unix_ms);
    void set_unix_ns(std::int64_t unix_ns);
    void set_local(const LocalTime& local);

    // Timed waits currently sleeping on this clock: a test steps the clock once its workers
    // are asleep, so that their deadlines were taken before the step.
    std::size_t sleepers() const;

  private:
    class Listener;
    void wake_sleepers() const;

    mutable std::mutex mutex_;
    std::int64_t unix_ns_;
    SteadyTime steady_;
    LocalTime local_;
    // Held while `wake` functions run, so that a subscription is never destroyed mid-call.
    mutable std::mutex listeners_mutex_;
    mutable std::list<std::function<void()>> listeners_;
};

}  // namespace quillo::base
