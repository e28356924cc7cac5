#pragma once
// The start-up recovery: every download that the previous run left in a transient state
// (downloading, waiting_retry, finalizing) is rewritten to a state from which it can go on,
// judged by its saved plan and, for an interrupted finish, by the partial and final files on
// disk. Runs inside open_manager before any download can start; sends nothing.

#include <expected>

#include "core/manager_error.h"
#include "platform/file.h"
#include "store/store.h"

namespace quillo::core {

// Treats every row, newest first. The first failed store operation ends the recovery with
// Store; the rows before it stay rewritten, and the next start repeats it on the rest.
[[nodiscard]] std::expected<void, ManagerError> recover_downloads(store::Store& store,
                                                                  platform::FileSystem& fs);

}  // namespace quillo::core
