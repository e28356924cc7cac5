#pragma once
// Where every engine and video task ends: on_task_finished writes what the download becomes
// (completed; stopped as the stop intent says; waiting for an automatic retry after an
// exponential back-off with jitter; or failed with the error's text), removes the running
// entry, broadcasts the new state and pumps the queue. A retry is carried out by a timer that
// re-queues the download when its delay has passed.
//
// An outcome that the store cannot take (its disk full) is held in memory as failed, with the
// task's error or the store's text, and broadcast like any other: the window shows the download
// stopped at once, and every later pump pass writes it as soon as the store takes it. A control
// operation on the download writes it first, and answers with the store's error while it
// cannot, so nothing it does can be overwritten by the held state later.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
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

// Writes the download's held state, if it has one: Store when the store still refuses it. The
// caller holds pump_lock.
[[nodiscard]] std::expected<void, ManagerError> write_held_state(DownloadManager& manager,
                                                                 const base::Uuid& id);
// Writes every held state that the store takes now. The caller holds pump_lock.
void write_held_states(DownloadManager& manager);
// A copy of the held states, for readers that show rows.
[[nodiscard]] std::map<base::Uuid, HeldState> held_states(DownloadManager& manager);
// The row as the manager sees it: its held state in place of the stored one.
void show_held_state(const std::map<base::Uuid, HeldState>& held, store::DownloadRecord& row);

}  // namespace quillo::core
