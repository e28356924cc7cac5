#pragma once
// The retry back-off shared by the probe loop, the single stream and the range workers:
// exponential from `base`, capped at `max`, plus up to half of it as jitter, and never less
// than the server's Retry-After.

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>

#include "base/clock.h"
#include "engine/error.h"
#include "engine/progress.h"

namespace quillo::engine {

// The sub-microsecond digits of the wall clock as a number in [0, 1): nanoseconds mod 1000,
// divided by 1000; 0.0 before the epoch.
double retry_jitter(const base::Clock& clock = base::system_clock());

// The wait before attempt `attempt` (0 counts as 1) after `error`, with `jitter` in [0, 1).
// Saturates at the largest duration: a Retry-After of any size stays a valid wait.
std::chrono::nanoseconds retry_delay(std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                                     std::uint32_t attempt, const DownloadError& error,
                                     double jitter);

// Sleeps for retry_delay(..., retry_jitter(clock)) on `clock`; Canceled as soon as `cancel`
// fires, at any point of the wait. While it sleeps, `progress` (when given) counts the wait and
// shows when it ends.
//
// A server that asks for a longer pause than `max` (its Retry-After) is not waited for here:
// `error` itself comes back at once. The run then ends with the server's answer, and the
// manager's retry, which the row shows with its time, waits instead, without holding one of
// the running places meanwhile.
[[nodiscard]] std::expected<void, DownloadError> sleep_before_retry(
    std::chrono::nanoseconds base, std::chrono::nanoseconds max, std::uint32_t attempt,
    const DownloadError& error, std::stop_token cancel,
    const base::Clock& clock = base::system_clock(), TransferProgress* progress = nullptr);

}  // namespace quillo::engine
