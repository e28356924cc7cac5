#pragma once
// Every state change the manager broadcasts reaches the page as one "download_state_changed"
// event {id, state}. Before the event goes out, the change is handed to the completion hook
// (toast and when-done) and, for a failure, the main window is brought forward unless the
// user turned that off. A listener that fell behind the broadcast and lost changes sends one
// {id "", state "unknown"}: the page reloads its whole list on any such event, so that report
// brings it up to date.
//
// THREADS. The listener is a thread of its own that handles one change at a time, in broadcast
// order: the hook of one change ends before the next is looked at. The destructor stops and
// joins it. The hooks run on that thread and must not touch windows (they post).

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "core/manager.h"
#include "core/state_change.h"
#include "desktop/app/events.h"
#include "desktop/app/json.h"
#include "runtime/broadcast.h"

namespace quillo::desktop::shell {

inline constexpr std::string_view event_download_state_changed = "download_state_changed";

struct StateListenerHooks {
    // The completion logic, for every change (it picks the completed ones itself).
    std::function<void(const core::StateChange&)> on_change;
    // Posts the showing of the main window and returns without waiting.
    std::function<void()> show_main_window;
};

// {id, state} with the keys in that order.
[[nodiscard]] Json state_payload(const core::StateChange& change);
// The report of a listener that lost changes: {id "", state "unknown"}.
[[nodiscard]] Json lag_payload();

// Receives until the broadcast closes or `stop` is requested.
void run_state_listener(runtime::BroadcastReceiver<core::StateChange> receiver,
                        core::DownloadManager& manager, EventSink& events,
                        const StateListenerHooks& hooks, std::stop_token stop);

class StateListener {
  public:
    // Subscribes first, so every change sent from now on reaches the listener, then starts
    // it. `events` must outlive the listener.
    StateListener(std::shared_ptr<core::DownloadManager> manager, EventSink& events,
                  StateListenerHooks hooks);
    ~StateListener() = default;  // the thread is stopped and joined
    StateListener(const StateListener&) = delete;
    StateListener& operator=(const StateListener&) = delete;

  private:
    std::shared_ptr<core::DownloadManager> manager_;
    StateListenerHooks hooks_;
    std::jthread thread_;
};

}  // namespace quillo::desktop::shell
