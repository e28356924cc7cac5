#include "core/outcome.h"

#include <limits>
#include <optional>
#include <string_view>

#include "core/queue.h"

namespace quillo::core {
namespace {

using std::chrono::nanoseconds;
using store::DownloadState;

constexpr nanoseconds max_duration = nanoseconds::max();

nanoseconds saturating_add(nanoseconds a, nanoseconds b) {
    return a > max_duration - b ? max_duration : a + b;
}

std::optional<StopIntent> stop_intent_of(DownloadManager& manager, const base::Uuid& id) {
    std::lock_guard lock(manager.running_map.mutex);
    auto it = manager.running_map.entries.find(id);
    return it == manager.running_map.entries.end() ? std::nullopt : it->second.stop_intent;
}

store::StoreResult<DownloadState> set_state(DownloadManager& manager, const base::Uuid& id,
                                            DownloadState state,
                                            std::optional<std::string_view> reason) {
    auto written = manager.store->set_state(id, state, reason);
    if (!written) {
        return std::unexpected(written.error());
    }
    return state;
}

store::StoreResult<DownloadState> write_stop(DownloadManager& manager, const base::Uuid& id,
                                             std::optional<StopIntent> intent) {
    switch (intent.value_or(StopIntent::Pause)) {
        case StopIntent::Cancel: {
            auto written = set_state(manager, id, DownloadState::Canceled, "Canceled");
            // As in cancel_job: a video's work files go. The task has ended, and no new one
            // starts while the entry stays.
            if (auto row = manager.store->get_download(id); written && row && row->has_value()) {
                (void)discard_video_files(manager, **row);
            }
            return written;
        }
        case StopIntent::Schedule:
            return set_state(manager, id, DownloadState::Queued,
                             "Waiting for the download schedule");
        case StopIntent::Pause:
            break;
    }
    if (manager.pause_requeues.load()) {
        // The graceful stop is over: the next start resumes this one through the queue too.
        return set_state(manager, id, DownloadState::Queued, std::nullopt);
    }
    return set_state(manager, id, DownloadState::Paused, "Paused");
}

// A wait as a person reads it, in the largest unit that makes it at least two (one second is
// the exception); the largest duration is what a larger Retry-After saturated to.
std::string wait_text(nanoseconds wait) {
    if (wait == max_duration) {
        return "more than 292 years";
    }
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    struct Unit {
        std::int64_t seconds;
        const char* name;
    };
    constexpr Unit units[] = {
        {365 * 86400, "years"}, {86400, "days"}, {3600, "hours"}, {60, "minutes"}};
    for (const Unit& unit : units) {
        if (seconds >= 2 * unit.seconds) {
            return std::to_string(seconds / unit.seconds) + " " + unit.name;
        }
    }
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The server's Retry-After when it asks for longer than the manager waits.
std::optional<nanoseconds> retry_after_beyond(const engine::DownloadError& error,
                                              nanoseconds ceiling) {
    const auto* http = error.get_if<engine::DownloadError::Http>();
    if (http == nullptr || !http->retry_after || *http->retry_after <= ceiling) {
        return std::nullopt;
    }
    return *http->retry_after;
}

store::StoreResult<DownloadState> write_failure(DownloadManager& manager, const base::Uuid& id,
                                                std::uint32_t attempts,
                                                const engine::DownloadError& error) {
    const std::string text = engine::format_download_error(error);
    if (!engine::is_retryable(error)) {
        return set_state(manager, id, DownloadState::Failed, text);
    }
    if (auto asked = retry_after_beyond(error, manager.config.retry_after_ceiling)) {
        return set_state(manager, id, DownloadState::Failed,
                         text + "; the server asked to wait " + wait_text(*asked) +
                             " before trying again, longer than the " +
                             wait_text(manager.config.retry_after_ceiling) + " this program waits");
    }
    if (attempts >= manager.config.max_retries) {
        return set_state(
            manager, id, DownloadState::Failed,
            text + " (gave up after " + std::to_string(attempts) + " automatic retries)");
    }
    const RetryPlan plan = plan_retry(manager.config, attempts, error, manager.clock);
    auto scheduled =
        manager.store->schedule_retry(id, attempts + 1, plan.retry_at_unix_ms, plan.reason);
    if (!scheduled) {
        return std::unexpected(scheduled.error());
    }
    retry_timer(manager, plan.delay, id);
    return DownloadState::WaitingRetry;
}

store::StoreResult<DownloadState> write_outcome(DownloadManager& manager, const base::Uuid& id,
                                                std::uint32_t attempts,
                                                const TaskOutcome& outcome) {
    if (outcome) {
        auto finished = manager.store->finish_download(id, outcome->final_path, outcome->sha256);
        if (!finished) {
            return std::unexpected(finished.error());
        }
        return DownloadState::Completed;
    }
    const engine::DownloadError& error = outcome.error();
    // The intent counts only for Canceled: a task that completed or failed otherwise after a
    // stop was asked is judged by its outcome.
    if (error.is<engine::DownloadError::Canceled>()) {
        return write_stop(manager, id, stop_intent_of(manager, id));
    }
    return write_failure(manager, id, attempts, error);
}

// What a download whose outcome could not be saved shows: the task's own error when it failed,
// else what kept the store from recording how it ended.
std::string held_reason(const TaskOutcome& outcome, const store::StoreError& refused) {
    if (!outcome && !outcome.error().is<engine::DownloadError::Canceled>()) {
        return engine::format_download_error(outcome.error());
    }
    return store::store_error_text(refused);
}

void requeue_after_retry(DownloadManager& manager, const base::Uuid& id) {
    {
        // Queued is announced before any pass can start the download and announce downloading.
        std::lock_guard pass(manager.pump_lock);
        // The state is judged by the write itself: a pause or cancel that lands just before it
        // must not be turned back into queued.
        auto requeued = manager.store->set_state_if(id, DownloadState::WaitingRetry,
                                                    DownloadState::Queued, std::nullopt);
        if (!requeued || !*requeued) {
            // Paused, canceled, resumed or removed meanwhile: nothing to do. A failed write
            // leaves it waiting_retry; the next start of the program re-queues it.
            return;
        }
        send_state_change(manager, id, DownloadState::Queued);
    }
    pump_queue(manager);
}

}  // namespace

RetryPlan plan_retry(const ManagerConfig& config, std::uint32_t attempts,
                     const engine::DownloadError& error, const base::Clock& clock) {
    const std::uint32_t k = attempts < 16 ? attempts : 16;
    const nanoseconds base = config.retry_base_delay;
    const nanoseconds backoff =
        base.count() > (max_duration.count() >> k) ? max_duration : base * (std::int64_t{1} << k);
    const nanoseconds capped = backoff < config.retry_max_delay ? backoff : config.retry_max_delay;

    const std::int64_t unix_ns = clock.now_unix_ns();
    const double fraction =
        unix_ns <= 0 ? 0.0 : static_cast<double>((unix_ns % 1'000'000'000) % 1000) / 4000.0;
    const double capped_seconds = static_cast<double>(capped.count() / 1'000'000'000) +
                                  static_cast<double>(capped.count() % 1'000'000'000) / 1e9;
    const double jitter_ns = capped_seconds * fraction * 1e9;
    const nanoseconds jitter = jitter_ns >= static_cast<double>(max_duration.count())
                                   ? max_duration
                                   : nanoseconds(static_cast<std::int64_t>(jitter_ns + 0.5));
    nanoseconds delay = saturating_add(capped, jitter);
    if (const auto* http = error.get_if<engine::DownloadError::Http>();
        http && http->retry_after && *http->retry_after > delay) {
        delay = *http->retry_after;
    }

    RetryPlan plan;
    plan.delay = delay;
    const std::int64_t seconds = delay.count() / 1'000'000'000;
    plan.reason = engine::format_download_error(error) + "; retrying in " +
                  std::to_string(seconds < 1 ? 1 : seconds) + "s (retry " +
                  std::to_string(std::uint64_t{attempts} + 1) + " of " +
                  std::to_string(config.max_retries) + ")";
    const std::int64_t now_ms = clock.now_unix_ms() < 0 ? 0 : clock.now_unix_ms();
    const std::int64_t delay_ms = delay.count() / 1'000'000;
    plan.retry_at_unix_ms = now_ms > std::numeric_limits<std::int64_t>::max() - delay_ms
                                ? std::numeric_limits<std::int64_t>::max()
                                : now_ms + delay_ms;
    return plan;
}

void retry_timer(DownloadManager& manager, std::chrono::nanoseconds delay, const base::Uuid& id) {
    // The timer thread only hands the work over: the re-queue and its pump pass run as a task.
    (void)manager.after(delay, [&manager, id] {
        (void)manager.spawn([&manager, id] { requeue_after_retry(manager, id); });
    });
}

void on_task_finished(DownloadManager& manager, const base::Uuid& id, std::uint32_t attempts,
                      TaskOutcome outcome) {
    auto written = write_outcome(manager, id, attempts, outcome);
    {
        // A download written queued (stopped by the schedule) can be started by a pass as soon
        // as its entry is gone: the entry goes and the outcome is announced before any pass can
        // announce downloading.
        std::lock_guard pass(manager.pump_lock);
        if (!written) {
            // Held before the entry goes, so that no read finds the download neither running
            // nor stopped.
            std::lock_guard lock(manager.held_states.mutex);
            manager.held_states.entries.insert_or_assign(
                id, HeldState{DownloadState::Failed, held_reason(outcome, written.error())});
        }
        {
            // Dropping the entry releases its token, progress record and bandwidth
            // registration.
            std::lock_guard lock(manager.running_map.mutex);
            manager.running_map.entries.erase(id);
        }
        send_state_change(manager, id, written ? *written : DownloadState::Failed);
    }
    pump_queue(manager);
}

std::expected<void, ManagerError> write_held_state(DownloadManager& manager, const base::Uuid& id) {
    std::optional<HeldState> held;
    {
        std::lock_guard lock(manager.held_states.mutex);
        if (auto it = manager.held_states.entries.find(id);
            it != manager.held_states.entries.end()) {
            held = it->second;
        }
    }
    if (!held) {
        return {};
    }
    // A row removed meanwhile takes the write without effect: then there is nothing to hold.
    if (auto written = manager.store->set_state(id, held->state, held->reason); !written) {
        return std::unexpected(ManagerError(written.error()));
    }
    std::lock_guard lock(manager.held_states.mutex);
    manager.held_states.entries.erase(id);
    return {};
}

void write_held_states(DownloadManager& manager) {
    for (const auto& [id, held] : held_states(manager)) {
        (void)write_held_state(manager, id);
    }
}

std::map<base::Uuid, HeldState> held_states(DownloadManager& manager) {
    std::lock_guard lock(manager.held_states.mutex);
    return manager.held_states.entries;
}

void show_held_state(const std::map<base::Uuid, HeldState>& held, store::DownloadRecord& row) {
    if (auto it = held.find(row.id); it != held.end()) {
        row.state = it->second.state;
        row.reason = it->second.reason;
    }
}

}  // namespace quillo::core
