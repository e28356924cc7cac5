/*
 * SystemClock reads the standard library's system and steady clocks on every call, clamps wall
 * readings from before 1970 to 0, and looks the local zone up again at each local conversion.
 * FakeClock keeps wall nanoseconds, steady time and local time under one mutex, and they change
 * only through its setters. Each move of wall or steady time then calls every function registered
 * through on_advance. Those functions live in a list guarded by a second mutex, and each Listener
 * subscription removes its own entry when it is destroyed.
 */
#include "base/clock.h"

#include <ctime>

namespace quillo::base {

std::int64_t SystemClock::now_unix_ms() const {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A negative count means the system clock reads before the epoch; it becomes 0, as Clock
    // promises.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t SystemClock::now_unix_ns() const {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

Clock::SteadyTime SystemClock::steady_now() const {
    return std::chrono::steady_clock::now();
}

LocalTime SystemClock::local_now() const {
    // std::time has whole-second resolution, so local_now() never sees a fraction of a second.
    return local_time_at(static_cast<std::int64_t>(std::time(nullptr)));
}

LocalTime local_time_at(std::int64_t unix_seconds) {
    const auto at = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // localtime_r reads the zone only once per process; tzset reads TZ again and, when TZ is
    // unset, /etc/localtime again if it changed (a stat otherwise), so a change of the system's
    // zone shows at the next conversion instead of at the next start.
    ::tzset();
    localtime_r(&at, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so tm_year 126 and tm_mon 0 give 2026 and 1;
    // 13:05 gives minute_of_day 13 * 60 + 5 = 785.
    return LocalTime{
        .year = tm.tm_year + 1900,
        .month = tm.tm_mon + 1,
        .day = tm.tm_mday,
        .weekday = tm.tm_wday,
        .minute_of_day = tm.tm_hour * 60 + tm.tm_min,
        .second = tm.tm_sec,
    };
}

const Clock& system_clock() {
    // The function-local static is built once, on first use, and every caller shares it.
    static const SystemClock clock;
    return clock;
}

FakeClock::FakeClock(std::int64_t unix_ms)
    : unix_ns_(unix_ms * 1'000'000), steady_(SteadyTime{} + std::chrono::hours(1)) {}

std::int64_t FakeClock::now_unix_ms() const {
    std::lock_guard lock(mutex_);
    // Integer division drops the sub-millisecond part: 1'500'999'999 ns reads as 1500 ms.
    return unix_ns_ / 1'000'000;
}

std::int64_t FakeClock::now_unix_ns() const {
    std::lock_guard lock(mutex_);
    return unix_ns_;
}

Clock::SteadyTime FakeClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

LocalTime FakeClock::local_now() const {
    std::lock_guard lock(mutex_);
    return local_;
}

// Holds the list iterator of its own wake function. std::list iterators stay valid while other
// entries come and go, so the destructor erases exactly that entry. Its lock waits for a running
// wake_sleepers to finish.
class FakeClock::Listener final : public Clock::Subscription {
  public:
    Listener(const FakeClock& clock, std::list<std::function<void()>>::iterator it)
        : clock_(clock), it_(it) {}
    ~Listener() override {
        std::lock_guard lock(clock_.listeners_mutex_);
        clock_.listeners_.erase(it_);
    }

  private:
    const FakeClock& clock_;
    std::list<std::function<void()>>::iterator it_;
};

std::unique_ptr<Clock::Subscription> FakeClock::on_advance(std::function<void()> wake) const {
    std::lock_guard lock(listeners_mutex_);
    // After push_front, begin() is the iterator of the function just added.
    listeners_.push_front(std::move(wake));
    return std::make_unique<Listener>(*this, listeners_.begin());
}

std::size_t FakeClock::sleepers() const {
    std::lock_guard lock(listeners_mutex_);
    return listeners_.size();
}

void FakeClock::wake_sleepers() const {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& wake : listeners_) {
        // Runs with listeners_mutex_ held, so a wake that made or destroyed a subscription on this
        // thread would deadlock.
        wake();
    }
}

void FakeClock::advance(std::chrono::nanoseconds by) {
    {
        std::lock_guard lock(mutex_);
        unix_ns_ += by.count();
        steady_ += by;
    }
    // mutex_ is released first, so a wake that calls steady_now() or now_unix_ms() can take it.
    wake_sleepers();
}

void FakeClock::set_unix_ms(std::int64_t unix_ms) {
    {
        std::lock_guard lock(mutex_);
        // Only wall time moves; steady time keeps its value, but sleepers are still woken.
        unix_ns_ = unix_ms * 1'000'000;
    }
    wake_sleepers();
}

void FakeClock::set_unix_ns(std::int64_t unix_ns) {
    {
        std::lock_guard lock(mutex_);
        unix_ns_ = unix_ns;
    }
    wake_sleepers();
}

void FakeClock::set_local(const LocalTime& local) {
    // No wake follows: changing local time alone never ends a timed wait.
    std::lock_guard lock(mutex_);
    local_ = local;
}

}  // namespace quillo::base
