/*
 * Brings rows left mid-flight by an earlier run to a state that a start can act on, and completes
 * downloads whose final move already happened on disk. recover_downloads walks the stored rows in
 * turn. Downloading rows go back to queued when a media format or a usable saved plan lets them
 * continue, and to paused otherwise. Waiting-retry rows go to queued, and finalizing rows are
 * judged by judge_move from which of the partial and final names exist. complete_finished_move
 * makes the same judgment at start time, so a row whose move is done is completed instead of being
 * started. Both paths sync the folder and write the zone mark before they mark a row completed.
 */
#include "core/recovery.h"

#include <optional>
#include <string_view>

#include "core/manager.h"
#include "core/queue.h"
#include "engine/download.h"
#include "engine/finish.h"

namespace quillo::core {
namespace {

using store::DownloadRecord;
using store::DownloadState;

constexpr std::string_view continuing = "Continuing after restart";
constexpr std::string_view cannot_resume = "Interrupted; this server can't resume, so restart it";
constexpr std::string_view interrupted_finishing = "Interrupted while finishing";
constexpr std::string_view resume_to_finish = "Interrupted while finishing; resume to finish";
constexpr std::string_view file_missing = "The downloaded file is missing";

// A video row counts as resumable without a plan; an HTTP row needs a saved plan that
// is_usable_plan accepts. A failed plan read ends this row's recovery and, through
// recover_downloads, the whole pass.
std::expected<void, ManagerError> recover_downloading(store::Store& store,
                                                      const DownloadRecord& row) {
    bool resumable = row.media_format.has_value();
    if (!resumable) {
        auto plan = store.load_saved_plan(row.id);
        if (!plan) {
            return std::unexpected(ManagerError(plan.error()));
        }
        resumable = plan->has_value() && is_usable_plan(**plan);
    }
    auto written = resumable ? store.set_state(row.id, DownloadState::Queued, continuing)
                             : store.set_state(row.id, DownloadState::Paused, cannot_resume);
    return from_store(std::move(written));
}

// What the engine's finish does once the file has its final name: the folder synced, so that
// the name survives a power loss, then the mark of the web from the download's link.
std::expected<void, engine::IoError> settle_final_name(platform::FileSystem& fs,
                                                       const std::filesystem::path& final_path,
                                                       std::string_view link) {
    if (auto synced = fs.sync_folder(final_path.parent_path()); !synced) {
        return std::unexpected(engine::folder_sync_error(synced.error()));
    }
    if (auto url = engine::parse_job_url(link)) {
        engine::write_zone_identifier(final_path, *url, fs);
    }
    return {};
}

// Wraps a file-system failure as an engine download error, so that it reads like any IoError of
// the engine.
ManagerError file_failure(engine::IoError error) {
    return ManagerError(engine::DownloadError(std::move(error)));
}

// A download completed here is finished as any other: its retries and browser headers go.
std::expected<void, ManagerError> recover_finalizing(store::Store& store, platform::FileSystem& fs,
                                                     const DownloadRecord& row) {
    auto finalization = store.get_finalization(row.id);
    if (!finalization) {
        return std::unexpected(ManagerError(finalization.error()));
    }
    store::StoreResult<void> written;
    // Without a finalization record there is nothing to judge on disk, so the row is paused with
    // interrupted_finishing.
    if (!finalization->has_value()) {
        written = store.set_state(row.id, DownloadState::Paused, interrupted_finishing);
    } else {
        const auto& [partial, final_path] = **finalization;
        switch (judge_move(fs, **finalization)) {
            case MoveOnDisk::DoneBothNames:
                // Both names lead to the same file: the leftover partial name goes first, and then
                // the row completes as in Done.
                remove_partial_file(fs, partial);
                [[fallthrough]];
            case MoveOnDisk::Done:
                // The run may have stopped before the engine synced the folder: completed only
                // once the final name is durable, or a power loss could bring back just the
                // partial name under a row that no start looks at again.
                if (auto settled = settle_final_name(fs, final_path, row.url); !settled) {
                    written = store.set_state(row.id, DownloadState::Paused,
                                              engine::format_download_error(settled.error()));
                    break;
                }
                // No digest is written here, whereas complete_finished_move hashes the file before
                // it completes the row.
                written = store.finish_download(row.id, final_path, std::nullopt);
                break;
            case MoveOnDisk::NotDone:
                written = store.set_state(row.id, DownloadState::Paused, resume_to_finish);
                break;
            case MoveOnDisk::FilesMissing:
                // Neither name exists, so there is nothing to finish or to resume, and the row
                // fails.
                written = store.set_state(row.id, DownloadState::Failed, file_missing);
                break;
        }
    }
    return from_store(std::move(written));
}

}  // namespace

// Judges from what exists. With the final name absent, the result is NotDone when the partial
// remains and FilesMissing otherwise. With the final name present and the partial absent, the
// result is Done. With both present, the result is DoneBothNames only when same_file says they are
// one file, and NotDone otherwise.
MoveOnDisk judge_move(platform::FileSystem& fs, const store::FinalizationRecord& record) {
    const bool final_present = fs.exists(record.final_path);
    const bool partial_present = fs.exists(record.partial_path);
    if (!final_present) {
        return partial_present ? MoveOnDisk::NotDone : MoveOnDisk::FilesMissing;
    }
    if (!partial_present) {
        return MoveOnDisk::Done;
    }
    return same_file(fs, record.partial_path, record.final_path) ? MoveOnDisk::DoneBothNames
                                                                 : MoveOnDisk::NotDone;
}

// Empty both when no finalization is stored and when the move is not done on disk; the flag in
// FinishedMove marks the case with two names.
std::expected<std::optional<FinishedMove>, ManagerError> finished_move(store::Store& store,
                                                                      platform::FileSystem& fs,
                                                                      const base::Uuid& id) {
    auto finalization = store.get_finalization(id);
    if (!finalization) {
        return std::unexpected(ManagerError(finalization.error()));
    }
    if (!finalization->has_value()) {
        return std::nullopt;
    }
    const MoveOnDisk move = judge_move(fs, **finalization);
    if (move != MoveOnDisk::Done && move != MoveOnDisk::DoneBothNames) {
        return std::nullopt;
    }
    return FinishedMove{std::move(**finalization), move == MoveOnDisk::DoneBothNames};
}

// False when there is no finished move to complete, so the caller goes on to a normal start. True
// only after the row is written completed and the change is sent.
std::expected<bool, ManagerError> complete_finished_move(DownloadManager& manager,
                                                         const base::Uuid& id) {
    auto moved = finished_move(*manager.store, manager.fs, id);
    if (!moved || !moved->has_value()) {
        return moved ? std::expected<bool, ManagerError>(false) : std::unexpected(moved.error());
    }
    const auto& [record, both_names] = **moved;
    auto row = load_download(manager, id);
    if (!row) {
        return std::unexpected(row.error());
    }
    // The completion forgets the partial path: a second name left now would never go.
    if (both_names && is_partial_file_path(record.partial_path)) {
        // Only a path that is_partial_file_path accepts is removed; any other second name is left
        // on disk.
        if (auto removed = manager.fs.remove(record.partial_path); !removed) {
            return std::unexpected(
                file_failure(engine::IoError{platform::to_string(removed.error())}));
        }
    }
    if (auto settled = settle_final_name(manager.fs, record.final_path, row->url); !settled) {
        return std::unexpected(file_failure(settled.error()));
    }
    // The engine's digest went with its failed run; the file is the one it hashed.
    auto digest = engine::hash_file(record.final_path, manager.fs);
    if (!digest) {
        return std::unexpected(file_failure(digest.error()));
    }
    if (auto written = manager.store->finish_download(id, record.final_path, digest->sha256);
        !written) {
        return std::unexpected(ManagerError(written.error()));
    }
    send_state_change(manager, id, DownloadState::Completed);
    return true;
}

// Stops at the first row whose recovery fails and returns that error, so later rows keep their
// stored state; rows in other states are not touched.
std::expected<void, ManagerError> recover_downloads(store::Store& store, platform::FileSystem& fs) {
    auto rows = store.list_download_rows();
    if (!rows) {
        return std::unexpected(ManagerError(rows.error()));
    }
    for (const DownloadRecord& row : *rows) {
        std::expected<void, ManagerError> done;
        switch (row.state) {
            case DownloadState::Downloading:
                done = recover_downloading(store, row);
                break;
            case DownloadState::WaitingRetry:
                // attempts and retry_at stay, so a later failure continues the back-off.
                done = from_store(store.set_state(row.id, DownloadState::Queued, std::nullopt));
                break;
            case DownloadState::Finalizing:
                done = recover_finalizing(store, fs, row);
                break;
            default:
                break;
        }
        if (!done) {
            return done;
        }
    }
    return {};
}

}  // namespace quillo::core
