#include "core/queue.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <utility>

#include "base/ascii.h"
#include "core/live_changes.h"
#include "core/outcome.h"
#include "core/recovery.h"
#include "core/settings.h"
#include "core/sink.h"
#include "engine/ranges.h"
#include "engine/writer.h"
#include "platform/known_folders.h"

namespace quillo::core {
namespace {

using store::DownloadRecord;
using store::DownloadState;

constexpr std::chrono::seconds schedule_tick_period{20};

// The outcome of a task that broke down with an exception instead of ending: a failure that
// another attempt would not mend.
engine::DownloadError unexpected_stop() {
    return engine::DownloadError::External{"the download stopped unexpectedly", false};
}

// Runs `work`; false when it threw (the exception is logged, and goes no further).
template <class Work>
bool ran(Work&& work) noexcept {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "download task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "download task failed\n");
    }
    return false;
}

// The task's own outcome, or unexpected_stop() when it throws: every started task reports.
template <class Task>
TaskOutcome outcome_of(Task& task) noexcept {
    TaskOutcome outcome = std::unexpected(unexpected_stop());
    (void)ran([&] { outcome = task(); });
    return outcome;
}

// The last step of an engine or video task, which may have been let go by a manager that is
// gone: then nothing is written, and the download stays as stored.
void report_outcome(ManagerLink& link, const base::Uuid& id, std::uint32_t attempts,
                    TaskOutcome outcome) {
    if (auto inside = link.enter()) {
        on_task_finished(inside->manager(), id, attempts, std::move(outcome));
    }
}

// A video keeps no plan, so its row learns what it has from its last run: the bytes it had
// when it stopped (on disk in its work folder, for the next run to go on from) and its total,
// which is its file's size once finished. A run that ended before it counted anything (one
// that could not start) leaves the row as the run before left it; so does a manager that is
// gone.
void keep_video_counts(ManagerLink& link, const base::Uuid& id,
                       const engine::TransferProgress& progress) {
    const std::uint64_t received = progress.received.load(std::memory_order_relaxed);
    const std::optional<std::uint64_t> total = progress.known_total();
    if (received == 0 && !total) {
        return;
    }
    if (auto inside = link.enter()) {
        (void)inside->manager().store->update_byte_counts(id, received, total);
    }
}

std::optional<std::uint64_t> lower_limit(std::optional<std::uint64_t> a,
                                         std::optional<std::uint64_t> b) {
    if (a && b) {
        return std::min(*a, *b);
    }
    return a ? a : b;
}

// The running entry of a new start: a fresh progress record, a new token and the download's
// limiter registration. A start that resumes a saved plan shows its saved bytes and size from
// the first moment, not only once the engine's probe is answered: what is saved never shows as
// less, and the engine's setting of the same count later is no jump.
RunningDownload register_start(DownloadManager& manager, const DownloadRecord& record,
                               const std::optional<store::SavedPlan>& resumed = std::nullopt) {
    RunningDownload entry;
    entry.progress = std::make_shared<engine::TransferProgress>();
    if (resumed) {
        entry.progress->received.store(engine::durable_bytes(resumed->segments));
        if (resumed->total_bytes) {
            entry.progress->total.store(*resumed->total_bytes);
        }
    }
    entry.bandwidth = engine::register_download(
        manager.limiter, record.rate_limit,
        static_cast<std::uint8_t>(store::priority_number(record.priority)));
    return entry;
}

void insert_entry(DownloadManager& manager, const base::Uuid& id, RunningDownload entry) {
    std::lock_guard lock(manager.running_map.mutex);
    manager.running_map.entries.insert_or_assign(id, std::move(entry));
}

void remove_entry(DownloadManager& manager, const base::Uuid& id) {
    std::lock_guard lock(manager.running_map.mutex);
    manager.running_map.entries.erase(id);
}

// Inserts the entry and records the start (with the reason, if the start needs one); the entry
// goes again when the write fails.
std::expected<void, ManagerError> record_start(DownloadManager& manager, const base::Uuid& id,
                                               RunningDownload entry,
                                               std::optional<std::string_view> reason = {}) {
    insert_entry(manager, id, std::move(entry));
    if (auto written = manager.store->set_state(id, DownloadState::Downloading, reason); !written) {
        remove_entry(manager, id);
        return std::unexpected(ManagerError(written.error()));
    }
    send_state_change(manager, id, DownloadState::Downloading);
    return {};
}

std::expected<std::optional<store::SecretRecord>, ManagerError> load_headers(
    DownloadManager& manager, const base::Uuid& id) {
    auto secret = manager.store->load_secret(id);
    if (!secret) {
        remove_entry(manager, id);
        return std::unexpected(ManagerError(secret.error()));
    }
    return std::move(*secret);
}

// The task was refused (the manager is shutting down, or no thread could be created): the
// download goes back to the queue as it was, and the downloading already announced is answered
// with queued. Always false (not started); a failed write is the start's failure.
std::expected<bool, ManagerError> undo_start(DownloadManager& manager,
                                             const DownloadRecord& record) {
    remove_entry(manager, record.id);
    if (auto written = manager.store->set_state(record.id, DownloadState::Queued, record.reason);
        !written) {
        return std::unexpected(ManagerError(written.error()));
    }
    send_state_change(manager, record.id, DownloadState::Queued);
    return false;
}

constexpr std::string_view partial_missing =
    "Started again from the beginning: the partial file was missing";
constexpr std::string_view folder_missing =
    "Started again from the beginning: the download folder was missing and was made again";

// A saved plan whose partial file is gone (deleted, or with its folder) cannot be resumed: the
// download starts again from the beginning, as Download again would, in its folder made again
// first when that went too. The reason for the row; a folder that cannot be made fails the
// start with the system's text, and the saved plan stays for another try.
std::expected<std::string_view, ManagerError> start_over(DownloadManager& manager,
                                                         const DownloadRecord& record) {
    std::string_view reason = partial_missing;
    if (!manager.fs.is_directory(record.dest_dir)) {
        if (auto made = platform::create_user_folder(record.dest_dir); !made) {
            return std::unexpected(ManagerError(engine::DownloadError(
                engine::IoError{"cannot make the download folder " + record.dest_dir.string() +
                                " again: " + platform::to_string(made.error())})));
        }
        reason = folder_missing;
    }
    if (auto reset = reset_job(manager, record.id); !reset) {
        return std::unexpected(reset.error());
    }
    return reason;
}

std::expected<bool, ManagerError> start_http(DownloadManager& manager,
                                             const DownloadRecord& record) {
    const base::Uuid id = record.id;
    if (auto completed = complete_finished_move(manager, id); !completed || *completed) {
        return completed ? std::expected<bool, ManagerError>(false)
                         : std::unexpected(completed.error());
    }
    auto saved = manager.store->load_saved_plan(id);
    if (!saved) {
        return std::unexpected(ManagerError(saved.error()));
    }
    std::optional<store::SavedPlan> plan;
    std::optional<std::string_view> reason;
    if (saved->has_value()) {
        if (!is_usable_plan(**saved)) {
            if (auto reset = reset_job(manager, id); !reset) {
                return std::unexpected(reset.error());
            }
        } else if (auto named = manager.fs.status((*saved)->partial_path);
                   named || !engine::names_nothing(named.error())) {
            // A partial file that cannot be looked at just now keeps its saved bytes: the
            // engine's own open says what stands in the way.
            plan = std::move(**saved);
        } else {
            auto over = start_over(manager, record);
            if (!over) {
                return std::unexpected(over.error());
            }
            reason = *over;
        }
    }

    RunningDownload entry = register_start(manager, record, plan);
    auto progress = entry.progress;
    auto bandwidth = entry.bandwidth;
    const runtime::CancellationToken token = entry.cancel;
    if (auto started = record_start(manager, id, std::move(entry), reason); !started) {
        return std::unexpected(started.error());
    }
    const std::uint64_t connections =
        record.max_workers.value_or(read_max_connections(*manager.store));
    const bool adaptive = adaptive_enabled(*manager.store);
    auto headers = load_headers(manager, id);
    if (!headers) {
        return std::unexpected(headers.error());
    }

    engine::DownloadJob job{.url = record.url,
                            .dest_dir = record.dest_dir,
                            .requested_name = record.requested_name,
                            .expected_sha256 = record.expected_sha256,
                            .max_workers = connections,
                            .adaptive = adaptive,
                            .saved_plan = std::move(plan),
                            .bandwidth = std::move(bandwidth),
                            .browser_headers = std::move(*headers)};
    auto sink = std::make_shared<ManagerSink>(manager, id);
    const std::uint32_t attempts = record.attempts;
    // The task owns what it runs with: it may outlive the manager.
    const bool spawned = manager.spawn_download(
        [link = manager.link(), runner = manager.runner, engine = manager.engine, id, attempts,
         job = std::move(job), sink = std::move(sink), progress = std::move(progress),
         token]() mutable {
            auto run = [&] {
                return runner(std::move(engine), std::move(job), std::move(sink),
                              std::move(progress), token);
            };
            TaskOutcome outcome = outcome_of(run);
            report_outcome(*link, id, attempts, std::move(outcome));
        });
    if (!spawned) {
        return undo_start(manager, record);
    }
    return true;
}

std::expected<bool, ManagerError> start_video(DownloadManager& manager,
                                              const DownloadRecord& record) {
    const base::Uuid id = record.id;
    std::shared_ptr<VideoBackend> backend;
    {
        std::lock_guard lock(manager.video_backend.mutex);
        backend = manager.video_backend.backend;
    }
    if (!backend) {
        return std::unexpected(ManagerError::Invalid{"video downloads are not available"});
    }

    RunningDownload entry = register_start(manager, record);
    auto progress = entry.progress;
    const runtime::CancellationToken token = entry.cancel;
    // yt-dlp takes its limit once, at its start, and the limiter cannot pace it: it runs at the
    // lower of its own limit and its share of the global one as they are now.
    const std::optional<std::uint64_t> rate_limit =
        lower_limit(record.rate_limit, manager.limiter->global_share(*entry.bandwidth));
    if (auto started = record_start(manager, id, std::move(entry)); !started) {
        return std::unexpected(started.error());
    }
    auto headers = load_headers(manager, id);
    if (!headers) {
        return std::unexpected(headers.error());
    }
    std::optional<CookieContext> cookies;
    if (headers->has_value()) {
        if (auto cookie = cookie_header((*headers)->headers)) {
            cookies = CookieContext{(*headers)->scope_origin, std::move(*cookie)};
        }
    }

    VideoJob job{.rate_limit = rate_limit,
                 .link = record.url,
                 .destination = record.dest_dir,
                 .media_format = record.media_format.value_or(""),
                 .cookie_context = std::move(cookies)};
    VideoTask task;
    (void)ran([&] {
        task = backend->start_video(std::move(job), progress,
                                    VideoReportHandle{id, manager.link()}, token);
    });
    if (!task) {
        // A start that threw (or gave nothing to run) fails the start like any other.
        remove_entry(manager, id);
        return std::unexpected(ManagerError(unexpected_stop()));
    }
    const std::uint32_t attempts = record.attempts;
    // The backend stays as long as the task it made, which may outlive the manager.
    const bool spawned =
        manager.spawn_download([link = manager.link(), backend = std::move(backend), id, attempts,
                                task = std::move(task), progress = std::move(progress)]() mutable {
            auto run = [&]() -> TaskOutcome {
                auto result = task();
                if (!result) {
                    return std::unexpected(std::move(result.error()));
                }
                return engine::DownloadOutcome{std::move(*result), std::nullopt};
            };
            TaskOutcome outcome = outcome_of(run);
            task = nullptr;
            backend.reset();
            keep_video_counts(*link, id, *progress);
            report_outcome(*link, id, attempts, std::move(outcome));
        });
    if (!spawned) {
        return undo_start(manager, record);
    }
    return true;
}

// True: started; false: not started, because the task was refused (the download is queued
// again) or because the row is no longer queued.
std::expected<bool, ManagerError> start_download(DownloadManager& manager, const base::Uuid& id) {
    auto record = manager.store->get_download(id);
    if (!record) {
        return std::unexpected(ManagerError(record.error()));
    }
    if (!record->has_value()) {
        return std::unexpected(ManagerError::NotFound{id});
    }
    if ((*record)->state != DownloadState::Queued) {
        // Changed since the queue was read: not this pass's to start.
        return false;
    }
    return (*record)->media_format ? start_video(manager, **record) : start_http(manager, **record);
}

}  // namespace

void pump_queue(DownloadManager& manager) {
    std::lock_guard pass(manager.pump_lock);
    // Every pass is a chance for the store to take what it refused before.
    write_held_states(manager);
    if (manager.shutting_down() || !schedule_open(*manager.store, manager.clock)) {
        return;
    }
    // A store that answers reads but refuses writes leaves a failed start queued, and a refused
    // task leaves its download queued: such an id is not picked again in this pass, so the pass
    // ends.
    std::set<base::Uuid> failed;
    while (!manager.shutting_down() && active_count(manager) < manager.max_active.load()) {
        auto queued = manager.store->queued_ids();
        if (!queued) {
            return;
        }
        std::optional<base::Uuid> next;
        for (const base::Uuid& id : *queued) {
            // A queued download can still be running while its task finishes.
            if (!failed.contains(id) && !is_running(manager, id)) {
                next = id;
                break;
            }
        }
        if (!next) {
            return;
        }
        auto started = start_download(manager, *next);
        if (started && *started) {
            continue;
        }
        failed.insert(*next);
        if (!started) {
            const std::string reason = manager_error_text(started.error());
            if (manager.store->set_state(*next, DownloadState::Failed, reason)) {
                send_state_change(manager, *next, DownloadState::Failed);
            }
        }
    }
}

void start_queue(DownloadManager& manager) {
    if (!manager.ticker_started.exchange(true)) {
        (void)manager.every(schedule_tick_period, [&manager] {
            // One pass at a time; a tick that comes while one runs is dropped.
            if (manager.schedule_pass_running.exchange(true)) {
                return;
            }
            if (!manager.spawn([&manager] {
                    apply_schedule(manager);
                    manager.schedule_pass_running.store(false);
                })) {
                manager.schedule_pass_running.store(false);
            }
        });
    }
    pump_queue(manager);
}

void set_video_backend(DownloadManager& manager, std::shared_ptr<VideoBackend> backend) {
    std::shared_ptr<VideoBackend> previous;
    {
        std::lock_guard lock(manager.video_backend.mutex);
        previous = std::exchange(manager.video_backend.backend, std::move(backend));
    }
}

std::expected<void, ManagerError> discard_video_files(DownloadManager& manager,
                                                     const DownloadRecord& record) {
    if (!record.media_format) {
        return {};
    }
    std::shared_ptr<VideoBackend> backend;
    {
        std::lock_guard lock(manager.video_backend.mutex);
        backend = manager.video_backend.backend;
    }
    if (!backend) {
        return {};
    }
    if (auto discarded = backend->discard_video_files(record.id, record.dest_dir); !discarded) {
        return std::unexpected(ManagerError::Delete{std::move(discarded.error())});
    }
    return {};
}

bool is_running(DownloadManager& manager, const base::Uuid& id) {
    std::lock_guard lock(manager.running_map.mutex);
    return manager.running_map.entries.contains(id);
}

std::size_t active_count(DownloadManager& manager) {
    std::lock_guard lock(manager.running_map.mutex);
    return manager.running_map.entries.size();
}

std::optional<ProgressSnapshot> live_progress(DownloadManager& manager, const base::Uuid& id) {
    std::lock_guard lock(manager.running_map.mutex);
    auto it = manager.running_map.entries.find(id);
    if (it == manager.running_map.entries.end()) {
        return std::nullopt;
    }
    const engine::TransferProgress& p = *it->second.progress;
    return ProgressSnapshot{p.known_total(), p.received.load(std::memory_order_relaxed),
                            p.workers.load(std::memory_order_relaxed),
                            p.http3.load(std::memory_order_relaxed), p.waiting_until()};
}

std::expected<std::vector<DownloadRecord>, ManagerError> list_jobs(DownloadManager& manager) {
    const auto held = held_states(manager);
    auto rows = from_store(manager.store->list_download_rows());
    if (rows) {
        for (DownloadRecord& row : *rows) {
            show_held_state(held, row);
        }
    }
    return rows;
}

std::expected<void, ManagerError> visit_jobs(
    DownloadManager& manager, const std::function<void(const store::DownloadRowView&)>& visit) {
    const auto held = held_states(manager);
    if (held.empty()) {
        return from_store(manager.store->visit_download_rows(visit));
    }
    return from_store(manager.store->visit_download_rows([&](const store::DownloadRowView& row) {
        auto it = held.find(row.id);
        if (it == held.end()) {
            visit(row);
            return;
        }
        store::DownloadRowView shown = row;
        shown.state = it->second.state;
        shown.reason = it->second.reason;
        visit(shown);
    }));
}

std::expected<DownloadRecord, ManagerError> load_download(DownloadManager& manager,
                                                          const base::Uuid& id) {
    const auto held = held_states(manager);
    auto row = manager.store->get_download(id);
    if (!row) {
        return std::unexpected(ManagerError(row.error()));
    }
    if (!row->has_value()) {
        return std::unexpected(ManagerError::NotFound{id});
    }
    show_held_state(held, **row);
    return std::move(**row);
}

std::expected<std::optional<store::SavedPlan>, ManagerError> load_job_segments(
    DownloadManager& manager, const base::Uuid& id) {
    return from_store(manager.store->load_saved_plan(id));
}

void update_video_info(const VideoReportHandle& handle, std::string_view name,
                       std::optional<std::uint64_t> total) {
    if (!handle.link) {
        return;
    }
    auto inside = handle.link->enter();
    if (!inside) {
        return;
    }
    DownloadManager& manager = inside->manager();
    (void)manager.store->update_name_and_size(handle.id, name, total);
    send_state_change(manager, handle.id, DownloadState::Downloading);
}

std::optional<std::string> cookie_header(const std::vector<store::HeaderPair>& headers) {
    for (const auto& [name, value] : headers) {
        if (name.size() == 6 && base::to_ascii_lower(name) == "cookie") {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace quillo::core
