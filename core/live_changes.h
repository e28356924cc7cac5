#pragma once
// Settings that act on queued and running downloads at once: the schedule (stored, then
// enforced, and enforced again by the 20-second ticker of start_queue), the number of
// downloads at once, and one running download's priority and own bandwidth limit.
//
// A failed write returns Store and changes nothing in memory.

#include <cstdint>
#include <expected>
#include <optional>

#include "base/uuid.h"
#include "core/manager.h"
#include "core/manager_error.h"
#include "core/schedule.h"
#include "store/download_record.h"

namespace quillo::core {

// Writes the schedule's text, then enforces it at once.
[[nodiscard]] std::expected<void, ManagerError> store_schedule(DownloadManager& manager,
                                                               const Schedule& schedule);

// Window open: a pump pass. Closed: every running download is asked to stop with intent
// Schedule, which makes it queued "Waiting for the download schedule". Safe to repeat.
void apply_schedule(DownloadManager& manager);

// n (at least 1) downloads at once; lowering it stops nothing that runs. After
// stop_active_downloads only the stored value changes.
[[nodiscard]] std::expected<void, ManagerError> store_max_active(DownloadManager& manager,
                                                                 std::uint64_t n);

// The new weight reaches a running download's bandwidth share at once; its queue position
// counts when it is queued again.
[[nodiscard]] std::expected<void, ManagerError> apply_priority(DownloadManager& manager,
                                                               const base::Uuid& id,
                                                               store::Priority priority);

// Absent or 0: unlimited. A running video job keeps the limit it was started with.
[[nodiscard]] std::expected<void, ManagerError> apply_file_limit(
    DownloadManager& manager, const base::Uuid& id, std::optional<std::uint64_t> limit);

}  // namespace quillo::core
