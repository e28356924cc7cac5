#pragma once
// The one message the manager sends: a download's stored state has just been written (or, for
// a failed write, was attempted). Receivers re-read what they need from the store.

#include "base/uuid.h"
#include "store/download_record.h"

namespace quillo::core {

struct StateChange {
    base::Uuid id;
    store::DownloadState state = store::DownloadState::Queued;
    friend bool operator==(const StateChange&, const StateChange&) = default;
};

// Ring size of the broadcast: a receiver further behind loses the oldest messages.
inline constexpr std::size_t STATE_CHANGE_CAPACITY = 1024;

}  // namespace quillo::core
