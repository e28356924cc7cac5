#pragma once
// The start-up recovery: every download that the previous run left in a transient state
// (downloading, waiting_retry, finalizing) is rewritten to a state from which it can go on,
// judged by its saved plan and, for an interrupted finish, by the partial and final files on
// disk. Runs inside open_manager before any download can start; sends nothing.

#include <expected>
#include <optional>

#include "base/uuid.h"
#include "core/manager_error.h"
#include "platform/file.h"
#include "store/store.h"

namespace quillo::core {

class DownloadManager;

// What the files on disk say of a move to the final name that the engine had begun (its
// finalization record): the engine records the pair, links the partial file to the final name
// and deletes the partial name (or renames it), and only then reports.
enum class MoveOnDisk {
    Done,            // the final file without its partial name: the move was done
    DoneBothNames,   // both names hold one file: the move stopped after the link
    NotDone,         // no final file, or a final file that is another file
    FilesMissing,    // neither name is there
};
[[nodiscard]] MoveOnDisk judge_move(platform::FileSystem& fs,
                                    const store::FinalizationRecord& record);

// A download's finalization record where the files on disk say that its move was done
// (judge_move gives Done, or DoneBothNames: both_names).
struct FinishedMove {
    store::FinalizationRecord record;
    bool both_names = false;
};
[[nodiscard]] std::expected<std::optional<FinishedMove>, ManagerError> finished_move(
    store::Store& store, platform::FileSystem& fs, const base::Uuid& id);

// A run that failed after its file reached the final name (the folder could not be synced, or
// the partial name not removed) keeps its finalization record, and so does a row that the
// recovery could not complete. Where the files on disk say that the move was done, this
// finishes it as the engine's finish would have (the partial name removed, the folder synced,
// the mark of the web written) and records the download completed with the file's digest,
// announced. A step that fails is the error and leaves the row as it was. True: completed;
// false: no finished move, the download has to run. Called under pump_lock before a start, a
// resume and a restart: fetching and moving the file once more would make a second copy under
// the next free name.
[[nodiscard]] std::expected<bool, ManagerError> complete_finished_move(DownloadManager& manager,
                                                                       const base::Uuid& id);

// Treats every row, newest first. The first failed store operation ends the recovery with
// Store; the rows before it stay rewritten, and the next start repeats it on the rest.
[[nodiscard]] std::expected<void, ManagerError> recover_downloads(store::Store& store,
                                                                  platform::FileSystem& fs);

}  // namespace quillo::core
