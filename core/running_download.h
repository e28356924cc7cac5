#pragma once
// The entry that makes a download count as running: it exists from the moment the queue pump
// registers a start until the task's outcome has been written to the store.

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/uuid.h"
#include "core/stop_intent.h"
#include "engine/bandwidth.h"
#include "engine/progress.h"
#include "runtime/cancel.h"

namespace quillo::core {

struct RunningDownload {
    // Cancelling asks the task to stop; the task holds copies.
    runtime::CancellationToken cancel;
    // Fresh for every start; the task writes it, live_progress reads it.
    std::shared_ptr<engine::TransferProgress> progress;
    // The download's limiter registration; an engine job holds a second reference.
    std::shared_ptr<engine::BandwidthHandle> bandwidth;
    // Set by request_stop; none when the entry is created.
    std::optional<StopIntent> stop_intent;
};

// Download id -> entry. The lock is held for one lookup, insertion, removal or snapshot at a
// time, never across a store call or a task; rate and priority changes of a running download
// call the limiter under it (running_map before the limiter).
struct RunningMap {
    mutable std::mutex mutex;
    std::map<base::Uuid, RunningDownload> entries;
};

}  // namespace quillo::core
