#include "base/clock.h"

#include <ctime>

namespace quillo::base {

std::int64_t SystemClock::now_unix_ms() const {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::uint64_t SystemClock::now_unix_ns() const {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

Clock::SteadyTime SystemClock::steady_now() const {
    return std::chrono::steady_clock::now();
}

LocalTime SystemClock::local_now() const {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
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
    static const SystemClock clock;
    return clock;
}

FakeClock::FakeClock(std::int64_t unix_ms)
    : unix_ms_(unix_ms), steady_(SteadyTime{} + std::chrono::hours(1)) {}

std::int64_t FakeClock::now_unix_ms() const {
    std::lock_guard lock(mutex_);
    return unix_ms_;
}

Clock::SteadyTime FakeClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

LocalTime FakeClock::local_now() const {
    std::lock_guard lock(mutex_);
    return local_;
}

void FakeClock::advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    unix_ms_ += by.count();
    steady_ += by;
}

void FakeClock::set_unix_ms(std::int64_t unix_ms) {
    std::lock_guard lock(mutex_);
    unix_ms_ = unix_ms;
}

void FakeClock::set_local(const LocalTime& local) {
    std::lock_guard lock(mutex_);
    local_ = local;
}

}  // namespace quillo::base
