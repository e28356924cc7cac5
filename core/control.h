#pragma once
// How the user and the application steer downloads. A running download is never stopped
// directly: request_stop stores a StopIntent in its entry and cancels its token, and the
// task's Canceled outcome becomes the state the intent names (outcome.h). A download that is
// not running is changed in the store at once.
//
// Every single-download operation looks at running_map and changes the row under pump_lock,
// so no pass can start the download in between: a pause or cancel would otherwise be written
// over a download that runs on (or be overwritten by its outcome), and restart or remove would
// delete a file that a new task writes into.
//
// A download whose outcome the store refused (outcome.h) has that state written first; while the
// store still refuses it, each operation answers with the store's error and changes nothing.

#include <chrono>
#include <expected>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "base/uuid.h"
#include "core/manager.h"
#include "core/manager_error.h"
#include "core/stop_intent.h"

namespace quillo::core {

// Whether the download was running; a later request overwrites an earlier intent.
bool request_stop(DownloadManager& manager, const base::Uuid& id, StopIntent intent);

[[nodiscard]] std::expected<void, ManagerError> pause_job(DownloadManager& manager,
                                                          const base::Uuid& id);
[[nodiscard]] std::expected<void, ManagerError> cancel_job(DownloadManager& manager,
                                                           const base::Uuid& id);
[[nodiscard]] std::expected<void, ManagerError> resume_job(DownloadManager& manager,
                                                           const base::Uuid& id);
[[nodiscard]] std::expected<void, ManagerError> restart_job(DownloadManager& manager,
                                                            const base::Uuid& id);
[[nodiscard]] std::expected<void, ManagerError> remove_job(DownloadManager& manager,
                                                           const base::Uuid& id);

// A download that remove_jobs kept, and why (as remove_job would have answered for it alone).
struct RemoveRefusal {
    base::Uuid id;
    ManagerError error;
    friend bool operator==(const RemoveRefusal&, const RemoveRefusal&) = default;
};

// remove_job for many downloads at once, as the list's Delete asks for thousands of them: the
// files of each go as remove_job deletes them, then every row whose files went is deleted in
// one store transaction, so the whole batch costs one durable commit. Like remove_job it sends
// no StateChange; the caller reloads what it shows. Each download refused (running, missing,
// a file that would not go, a row that could not be read) is listed, in the order given; the
// others are deleted. A failed transaction is the error, and then no row is deleted, though the
// files of those rows are already gone, as after a single remove that fails at its row. An id
// listed twice counts once.
[[nodiscard]] std::expected<std::vector<RemoveRefusal>, ManagerError> remove_jobs(
    DownloadManager& manager, std::span<const base::Uuid> ids);

// The locked running_map; release it before calling any other manager operation.
[[nodiscard]] std::unique_lock<std::mutex> lock_running(DownloadManager& manager);

// Quit's road: no further starts (max_active 0, for good), a pause for every running download,
// a wait of at most `limit` for them to stop, then the paused ones back to queued (silently) so
// that the next start resumes them; one that stops later is written queued too. One that never
// stops stays downloading for the next start's recovery. True when all stopped within the
// limit. A limit too large to be a deadline means none.
bool stop_active_downloads(DownloadManager& manager, std::chrono::nanoseconds limit);

// Returns once every listed download has stopped (paused, completed, failed or canceled and
// not running, or gone), or false when `stop` fired first.
bool wait_until_stopped(DownloadManager& manager, const std::vector<base::Uuid>& ids,
                        std::stop_token stop = {});

}  // namespace quillo::core
