/*
 * Computes the pause before a retry and sleeps through it. retry_delay turns the attempt, the
 * limits and any Retry-After into a wait, with a random share that retry_jitter draws from the
 * clock. sleep_before_retry joins them and sleeps until the deadline or cancellation. Meanwhile a
 * WaitShown on its stack publishes the wait to the shared TransferProgress and withdraws it at
 * scope end.
 */
#include "engine/retry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/timed_wait.h"

namespace quillo::engine {

namespace {

using std::chrono::nanoseconds;

// Guards only the upward overflow; a positive b that would pass the largest duration gives the
// largest.
nanoseconds saturating_add(nanoseconds a, nanoseconds b) {
    if (b > nanoseconds::zero() && a > nanoseconds::max() - b) {
        return nanoseconds::max();
    }
    return a + b;
}

// Counts one wait in the download's progress while it lasts, and shows when it ends.
class WaitShown {
  public:
    WaitShown(TransferProgress* progress, const base::Clock& clock, nanoseconds wait)
        : progress_(progress) {
        if (progress_ == nullptr) {
            return;
        }
        constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();
        const std::int64_t now_ms = clock.now_unix_ms();
        // Truncates to whole milliseconds, and the sum is clamped at the largest int64 so a
        // saturated wait cannot wrap.
        const std::int64_t wait_ms = wait.count() / 1'000'000;
        // The end first: a reader that sees the count sees this wait's end too.
        progress_->wait_until_ms.store(now_ms > latest - wait_ms ? latest : now_ms + wait_ms,
                                       std::memory_order_relaxed);
        progress_->waits.fetch_add(1, std::memory_order_release);
    }
    ~WaitShown() {
        if (progress_ != nullptr) {
            progress_->waits.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    // Not copyable, since each copy's destructor would decrement the count again.
    WaitShown(const WaitShown&) = delete;
    WaitShown& operator=(const WaitShown&) = delete;

  private:
    TransferProgress* progress_;
};

}  // namespace

double retry_jitter(const base::Clock& clock) {
    const std::int64_t ns = clock.now_unix_ns();
    if (ns <= 0) {
        return 0.0;
    }
    return static_cast<double>(ns % 1000) / 1000.0;
}

nanoseconds retry_delay(nanoseconds base, nanoseconds max, std::uint32_t attempt,
                        const DownloadError& error, double jitter) {
    // Attempts 0 and 1 both use exponent 0, and the exponent stops at 16, so the factor is at most
    // 65536.
    const std::uint32_t exponent =
        std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 16);
    nanoseconds delay = base < nanoseconds::zero() ? nanoseconds::zero() : base;
    const auto factor = static_cast<nanoseconds::rep>(1) << exponent;
    // With base 500 ms, attempt 3 gives factor 4 and 2 s. Attempt 10 gives 256 s, which a max of
    // 30 s cuts to 30 s. A jitter of 0.5 then adds a quarter of the delay.
    delay =
        delay.count() > nanoseconds::max().count() / factor ? nanoseconds::max() : delay * factor;
    delay = std::min(delay, std::max(max, nanoseconds::zero()));

    // Half a delay of jitter at most; rounded to the nearest nanosecond, and kept in range for
    // delays near the largest duration.
    const double jitter_ns = static_cast<double>(delay.count()) * (0.5 * jitter);
    const nanoseconds extra =
        jitter_ns >= static_cast<double>(nanoseconds::max().count())
            ? nanoseconds::max()
            : nanoseconds(static_cast<nanoseconds::rep>(std::llround(jitter_ns)));
    nanoseconds wait = saturating_add(delay, extra);

    // Retry-After may exceed max here; sleep_before_retry returns early in that case before
    // calling.
    if (const auto* http = error.get_if<DownloadError::Http>(); http && http->retry_after) {
        wait = std::max(wait, *http->retry_after);
    }
    return wait;
}

std::expected<void, DownloadError> sleep_before_retry(
    nanoseconds base, nanoseconds max, std::uint32_t attempt, const DownloadError& error,
    std::stop_token cancel, const base::Clock& clock, TransferProgress* progress) {
    if (const auto* http = error.get_if<DownloadError::Http>();
        http && http->retry_after && *http->retry_after > max) {
        return std::unexpected(error);
    }
    const nanoseconds wait = retry_delay(base, max, attempt, error, retry_jitter(clock));
    const auto deadline = runtime::deadline_after(clock.steady_now(), wait);
    // Built after the deadline and destroyed on either return, so the wait count drops whether the
    // sleep completes or is canceled.
    const WaitShown shown(progress, clock, wait);
    // A true result is taken as cancellation.
    if (runtime::sleep_until(clock, cancel, deadline)) {
        return std::unexpected(DownloadError::Canceled{});
    }
    return {};
}

}  // namespace quillo::engine
