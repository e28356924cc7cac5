#pragma once
// The program's shared application state: registered once by the set-up step and read by the
// page commands, the window-event and tray handlers and the quit task. It lives until the
// process exits.

#include <atomic>
#include <memory>

#include "core/manager.h"

namespace quillo::desktop {

struct AppState {
    // The one manager of the process.
    std::shared_ptr<core::DownloadManager> manager;
    // Set the first time the close-to-tray hint is due in this run; changed only by one atomic
    // exchange and never cleared.
    std::atomic<bool> hint_shown{false};
};

}  // namespace quillo::desktop
