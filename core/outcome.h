#pragma once
// Where every engine and video task ends: on_task_finished writes what the download becomes
// (completed; stopped as the stop intent says; waiting for an automatic retry after an
// exponential back-off with jitter; or failed with the error's text), removes the running
// entry, broadcasts the new state and pumps the queue. A retry is carried out by a timer that
// re-queues the download when its delay has passed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "base/uuid.h"
#include "core/manager.h"
#include "engine/download.h"
#include "engine/error.h"

namespace quillo::core {

using TaskOutcome = std::expected<engine::DownloadOutcome, engine::DownloadError>;

// Called exactly once per started task, as its last step, with the attempt count the pump
// started it with.
void on_task_finished(DownloadManager& manager, const base::Uuid& id, std::uint32_t attempts,
                      TaskOutcome outcome);

struct RetryPlan {
    std::chrono::nanoseconds delay{0};
    std::string reason;
    std::int64_t retry_at_unix_ms = 0;
};

// The back-off before retry `attempts + 1` of a retryable error: base * 2^min(attempts, 16)
// capped at the maximum, plus a jitter of up to a quarter taken from the wall clock's
// nanoseconds, and at least the server's Retry-After. Every step saturates instead of
// overflowing, whatever the server asked for.
[[nodiscard]] RetryPlan plan_retry(const ManagerConfig& config, std::uint32_t attempts,
                                   const engine::DownloadError& error, const base::Clock& clock);

// Re-queues the download after `delay` if it is still waiting_retry then.
void retry_timer(DownloadManager& manager, std::chrono::nanoseconds delay, const base::Uuid& id);

}  // namespace quillo::core
