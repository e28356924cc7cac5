#include "core/control.h"

#include <optional>
#include <set>

#include "core/outcome.h"
#include "core/queue.h"
#include "core/recovery.h"
#include "runtime/timed_wait.h"

namespace quillo::core {
namespace {

using store::DownloadState;

bool is_stopped_state(DownloadState state) {
    return state == DownloadState::Paused || state == DownloadState::Completed ||
           state == DownloadState::Failed || state == DownloadState::Canceled;
}

// Back in the queue with a fresh retry count.
std::expected<void, ManagerError> requeue_fresh(DownloadManager& manager, const base::Uuid& id) {
    if (auto cleared = from_store(manager.store->clear_retry(id)); !cleared) {
        return cleared;
    }
    return from_store(manager.store->set_state(id, DownloadState::Queued, std::nullopt));
}

// What remove deletes on disk before the row goes; the caller holds pump_lock. A running
// download, or a finished file that would not go, is the error and keeps the row.
std::expected<void, ManagerError> remove_files_of(DownloadManager& manager, const base::Uuid& id) {
    if (is_running(manager, id)) {
        return std::unexpected(ManagerError::Running{});
    }
    // Before any file goes: a row that cannot take its own state would not take its deletion
    // either, and would be left without its partial file.
    if (auto held = write_held_state(manager, id); !held) {
        return held;
    }
    auto row = load_download(manager, id);
    if (!row) {
        return std::unexpected(row.error());
    }
    // A run that failed after its move has no final path on its row; its finalization record
    // names the file. Judged before the partial name goes: a final name that holds another
    // file is not this download's to delete.
    std::optional<std::filesystem::path> finished = row->final_path;
    if (!finished) {
        auto moved = finished_move(*manager.store, manager.fs, id);
        if (!moved) {
            return std::unexpected(moved.error());
        }
        if (moved->has_value()) {
            finished = (*moved)->record.final_path;
        }
    }
    if (row->partial_path) {
        remove_partial_file(manager, *row->partial_path);
    }
    // A finished video's work files went when its file got its name.
    if (row->state != DownloadState::Completed) {
        if (auto discarded = discard_video_files(manager, *row); !discarded) {
            return discarded;
        }
    }
    if (finished) {
        if (auto status = manager.fs.status(*finished); status && status->regular) {
            if (auto removed = manager.fs.remove(*finished); !removed) {
                return std::unexpected(ManagerError::Delete{platform::to_string(removed.error())});
            }
        }
    }
    return {};
}

}  // namespace

bool request_stop(DownloadManager& manager, const base::Uuid& id, StopIntent intent) {
    std::lock_guard lock(manager.running_map.mutex);
    auto it = manager.running_map.entries.find(id);
    if (it == manager.running_map.entries.end()) {
        return false;
    }
    it->second.stop_intent = intent;
    it->second.cancel.cancel();
    return true;
}

std::expected<void, ManagerError> pause_job(DownloadManager& manager, const base::Uuid& id) {
    std::lock_guard pass(manager.pump_lock);
    if (request_stop(manager, id, StopIntent::Pause)) {
        return {};
    }
    if (auto held = write_held_state(manager, id); !held) {
        return held;
    }
    auto row = load_download(manager, id);
    if (!row) {
        return std::unexpected(row.error());
    }
    if (row->state != DownloadState::Queued && row->state != DownloadState::WaitingRetry) {
        return {};
    }
    if (auto written = from_store(manager.store->set_state(id, DownloadState::Paused, "Paused"));
        !written) {
        return written;
    }
    send_state_change(manager, id, DownloadState::Paused);
    return {};
}

std::expected<void, ManagerError> cancel_job(DownloadManager& manager, const base::Uuid& id) {
    std::lock_guard pass(manager.pump_lock);
    if (request_stop(manager, id, StopIntent::Cancel)) {
        return {};
    }
    if (auto held = write_held_state(manager, id); !held) {
        return held;
    }
    auto row = load_download(manager, id);
    if (!row) {
        return std::unexpected(row.error());
    }
    if (row->state == DownloadState::Completed) {
        return std::unexpected(ManagerError::Completed{});
    }
    // The partial file, the saved plan and the browser headers stay. A video's work files go:
    // they are no partial file that a resume takes up, only what the tool left.
    if (auto written =
            from_store(manager.store->set_state(id, DownloadState::Canceled, "Canceled"));
        !written) {
        return written;
    }
    (void)discard_video_files(manager, *row);
    send_state_change(manager, id, DownloadState::Canceled);
    return {};
}

std::expected<void, ManagerError> resume_job(DownloadManager& manager, const base::Uuid& id) {
    {
        // Queued is written and announced before any pass can start the download and announce
        // downloading.
        std::lock_guard pass(manager.pump_lock);
        if (is_running(manager, id)) {
            return {};
        }
        if (auto held = write_held_state(manager, id); !held) {
            return held;
        }
        auto row = load_download(manager, id);
        if (!row) {
            return std::unexpected(row.error());
        }
        if (row->state == DownloadState::Completed) {
            return std::unexpected(ManagerError::Completed{});
        }
        // A file already at its final name needs no plan to go on from: whether the plan could
        // be resumed does not matter.
        if (auto completed = complete_finished_move(manager, id); !completed || *completed) {
            return completed ? std::expected<void, ManagerError>()
                             : std::unexpected(completed.error());
        }
        auto plan = load_job_segments(manager, id);
        if (!plan) {
            return std::unexpected(plan.error());
        }
        if (plan->has_value() && !is_usable_plan(**plan)) {
            return std::unexpected(ManagerError::NotResumable{});
        }
        if (auto queued = requeue_fresh(manager, id); !queued) {
            return queued;
        }
        send_state_change(manager, id, DownloadState::Queued);
    }
    pump_queue(manager);
    return {};
}

std::expected<void, ManagerError> restart_job(DownloadManager& manager, const base::Uuid& id) {
    {
        std::lock_guard pass(manager.pump_lock);
        if (is_running(manager, id)) {
            return std::unexpected(ManagerError::Running{});
        }
        if (auto held = write_held_state(manager, id); !held) {
            return held;
        }
        // Starting over from zero would fetch the file again into a second copy beside the one
        // that already has its final name; that one is recorded instead.
        if (auto completed = complete_finished_move(manager, id); !completed || *completed) {
            return completed ? std::expected<void, ManagerError>()
                             : std::unexpected(completed.error());
        }
        if (auto reset = reset_job(manager, id); !reset) {
            return reset;
        }
        if (auto queued = requeue_fresh(manager, id); !queued) {
            return queued;
        }
        send_state_change(manager, id, DownloadState::Queued);
    }
    pump_queue(manager);
    return {};
}

std::expected<void, ManagerError> remove_job(DownloadManager& manager, const base::Uuid& id) {
    std::lock_guard pass(manager.pump_lock);
    if (auto files = remove_files_of(manager, id); !files) {
        return files;
    }
    return from_store(manager.store->delete_download(id));
}

std::expected<std::vector<RemoveRefusal>, ManagerError> remove_jobs(
    DownloadManager& manager, std::span<const base::Uuid> ids) {
    std::vector<RemoveRefusal> refused;
    std::vector<base::Uuid> deletable;
    deletable.reserve(ids.size());
    std::set<base::Uuid> seen;
    // One hold of pump_lock for the batch: no pass can start any of them between the look at
    // its files and the deletion of its row.
    std::lock_guard pass(manager.pump_lock);
    for (const base::Uuid& id : ids) {
        if (!seen.insert(id).second) {
            continue;
        }
        if (auto files = remove_files_of(manager, id); !files) {
            refused.push_back({id, std::move(files.error())});
        } else {
            deletable.push_back(id);
        }
    }
    if (auto deleted = from_store(manager.store->delete_downloads(deletable)); !deleted) {
        return std::unexpected(std::move(deleted.error()));
    }
    return refused;
}

std::unique_lock<std::mutex> lock_running(DownloadManager& manager) {
    return std::unique_lock(manager.running_map.mutex);
}

bool wait_until_stopped(DownloadManager& manager, const std::vector<base::Uuid>& ids,
                        std::stop_token stop) {
    for (const base::Uuid& id : ids) {
        // Subscribed before the first look, so no change after it is missed.
        auto receiver = subscribe(manager);
        for (;;) {
            // As the manager sees it: a stop whose outcome the store refused counts.
            auto row = load_download(manager, id);
            if (!row) {
                break;
            }
            if (is_stopped_state(row->state) && !is_running(manager, id)) {
                break;
            }
            auto message = receiver.receive(stop);
            if (!message && message.error().kind == runtime::BroadcastError::Kind::Canceled) {
                return false;
            }
            if (!message && message.error().kind == runtime::BroadcastError::Kind::Closed) {
                (void)manager.store->get_download(id);
                break;
            }
        }
    }
    return true;
}

bool stop_active_downloads(DownloadManager& manager, std::chrono::nanoseconds limit) {
    // New starts end first, so a download started meanwhile cannot escape the snapshot below.
    manager.max_active.store(0);
    std::vector<base::Uuid> running;
    {
        // Taking pump_lock waits for a pass in progress; passes after it start nothing.
        std::lock_guard pass(manager.pump_lock);
        auto lock = lock_running(manager);
        for (const auto& [id, entry] : manager.running_map.entries) {
            running.push_back(id);
        }
    }
    for (const base::Uuid& id : running) {
        (void)request_stop(manager, id, StopIntent::Pause);
    }

    // The wait runs on a task of the manager, woken by the broadcast; this thread sleeps until
    // the wait is done or the deadline passes.
    const runtime::SteadyTime deadline = runtime::deadline_after(manager.clock.steady_now(), limit);
    struct Shared {
        std::mutex mutex;
        std::condition_variable_any cv;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::stop_source give_up;
    const bool spawned = manager.spawn([&manager, running, shared, token = give_up.get_token()] {
        const bool finished = wait_until_stopped(manager, running, token);
        {
            std::lock_guard lock(shared->mutex);
            shared->done = finished;
        }
        shared->cv.notify_all();
    });
    bool within_limit = !spawned && running.empty();
    if (spawned) {
        std::unique_lock lock(shared->mutex);
        within_limit = runtime::wait_until(manager.clock, shared->cv, lock, {}, deadline,
                                           [&] { return shared->done; });
    }
    give_up.request_stop();

    // From here on, a download that stops late ends queued instead of paused.
    manager.pause_requeues.store(true);
    // Judged by the write itself: a cancel (or anything else) that lands after the stop paused
    // the download must not be turned into queued.
    for (const base::Uuid& id : running) {
        (void)manager.store->set_state_if(id, DownloadState::Paused, DownloadState::Queued,
                                          std::nullopt);
    }
    return within_limit;
}

}  // namespace quillo::core
