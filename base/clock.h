#pragma once
// Every module reads time through a Clock so that tests can step it. Wall time is Unix
// milliseconds (what the store writes); steady time measures intervals and timeouts; local
// time carries the weekday for the schedule.

#include <chrono>
#include <cstdint>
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

class Clock {
  public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Unix milliseconds; 0 when the system clock reads before 1970.
    virtual std::int64_t now_unix_ms() const = 0;
    // Unix nanoseconds, wrapping at 64 bits; 0 before 1970. Clocks without a finer reading
    // give the milliseconds scaled.
    virtual std::uint64_t now_unix_ns() const {
        return static_cast<std::uint64_t>(now_unix_ms()) * 1'000'000u;
    }
    virtual SteadyTime steady_now() const = 0;
    virtual LocalTime local_now() const = 0;
};

class SystemClock final : public Clock {
  public:
    std::int64_t now_unix_ms() const override;
    std::uint64_t now_unix_ns() const override;
    SteadyTime steady_now() const override;
    LocalTime local_now() const override;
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

    // Moves wall and steady time forward together.
    void advance(std::chrono::milliseconds by);
    void set_unix_ms(std::int64_t unix_ms);
    void set_local(const LocalTime& local);

  private:
    mutable std::mutex mutex_;
    std::int64_t unix_ms_;
    SteadyTime steady_;
    LocalTime local_;
};

}  // namespace quillo::base
