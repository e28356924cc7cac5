#pragma once
// The queue pump and the read operations on running and stored downloads.
//
// A pump pass starts queued downloads, best first (priority, then age, then id), while fewer
// than max_active run and the schedule window is open. An ordinary download runs as one engine
// task, a download with a media format as one video task of the installed VideoBackend. Each
// start creates its RunningDownload entry before the state becomes downloading; the task ends
// in on_task_finished (outcome.h).
//
// Passes run one at a time under pump_lock, so a caller that arrives during a pass waits and
// then makes a full pass of its own; no download is ever started twice.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "core/manager.h"
#include "core/manager_error.h"
#include "core/video_backend.h"
#include "store/download_record.h"
#include "store/saved_plan.h"
#include "store/secret.h"

namespace quillo::core {

struct ProgressSnapshot {
    std::optional<std::uint64_t> total;  // absent while unknown
    std::uint64_t received = 0;
    std::uint64_t workers = 0;
    bool http3 = false;
    // While the whole download waits before trying again: when the wait ends, Unix ms.
    std::optional<std::int64_t> waiting_until = std::nullopt;
    friend bool operator==(const ProgressSnapshot&, const ProgressSnapshot&) = default;
};

// One pass. Start failures are written as failed (with the error's text) and never stop the
// pass; a download whose task could not be created goes back to queued. Neither is picked again
// within the pass, so a store that refuses every write, or a system out of threads, cannot keep
// the pass going for ever.
void pump_queue(DownloadManager& manager);

// The first call starts the 20-second schedule ticker; every call pumps.
void start_queue(DownloadManager& manager);

void set_video_backend(DownloadManager& manager, std::shared_ptr<VideoBackend> backend);

// What a video download keeps for its next run goes (VideoBackend::discard_video_files);
// nothing for a download without a media format, or without a backend installed. Fails with
// Delete. The caller makes sure that no task of the download runs.
[[nodiscard]] std::expected<void, ManagerError> discard_video_files(
    DownloadManager& manager, const store::DownloadRecord& record);

[[nodiscard]] bool is_running(DownloadManager& manager, const base::Uuid& id);
[[nodiscard]] std::size_t active_count(DownloadManager& manager);
// Absent when the download is not running.
[[nodiscard]] std::optional<ProgressSnapshot> live_progress(DownloadManager& manager,
                                                            const base::Uuid& id);

// The rows as the manager sees them: a state it holds for a row (outcome.h) in place of the
// stored one; so are those of visit_jobs and load_download.
[[nodiscard]] std::expected<std::vector<store::DownloadRecord>, ManagerError> list_jobs(
    DownloadManager& manager);
// The rows of list_jobs, in its order, without copying them: each row is handed to `visit` as
// it is read, under the store's lock (see Store::visit_download_rows).
[[nodiscard]] std::expected<void, ManagerError> visit_jobs(
    DownloadManager& manager, const std::function<void(const store::DownloadRowView&)>& visit);
[[nodiscard]] std::expected<store::DownloadRecord, ManagerError> load_download(
    DownloadManager& manager, const base::Uuid& id);
[[nodiscard]] std::expected<std::optional<store::SavedPlan>, ManagerError> load_job_segments(
    DownloadManager& manager, const base::Uuid& id);

// Name and size learned by a video task; the write's failure is dropped, and downloading is
// broadcast either way. A handle without a manager, or whose manager is gone, does nothing.
void update_video_info(const VideoReportHandle& handle, std::string_view name,
                       std::optional<std::uint64_t> total);

// The value of the first header named "cookie" in any case.
[[nodiscard]] std::optional<std::string> cookie_header(
    const std::vector<store::HeaderPair>& headers);

}  // namespace quillo::core
