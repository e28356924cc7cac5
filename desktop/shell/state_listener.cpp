/*
 * Forwards the download manager's state changes to the page on a thread of its own. Each change
 * first runs the on_change hook, and a failed change shows the main window when show_on_error is
 * set. The page then gets a download-state event. A receiver that fell behind sends one
 * placeholder event, with an empty id and the state unknown, in place of the changes it lost.
 */
#include "desktop/shell/state_listener.h"

#include <iostream>
#include <utility>

#include "desktop/app/app_settings.h"
#include "store/download_record.h"

namespace quillo::desktop::shell {

Json state_payload(const core::StateChange& change) {
    Json payload = Json::object();
    payload["id"] = change.id.to_string();
    payload["state"] = std::string(store::state_name(change.state));
    return payload;
}

Json lag_payload() {
    Json payload = Json::object();
    payload["id"] = "";
    payload["state"] = "unknown";
    return payload;
}

void run_state_listener(runtime::BroadcastReceiver<core::StateChange> receiver,
                        core::DownloadManager& manager, EventSink& events,
                        const StateListenerHooks& hooks, std::stop_token stop) {
    for (;;) {
        auto message = receiver.receive(stop);
        if (!message) {
            // Lagged skips the lost messages and keeps listening; any other error ends the loop.
            if (message.error().kind == runtime::BroadcastError::Kind::Lagged) {
                events.emit(event_download_state_changed, lag_payload());
                continue;
            }
            return;  // closed, or asked to stop
        }
        const core::StateChange& change = *message;
        try {
            if (hooks.on_change) {
                hooks.on_change(change);
            }
            // The flag is read anew on each failed change, so switching show_on_error applies from
            // the next failure.
            if (change.state == store::DownloadState::Failed &&
                read_app_flag(manager, app_flags::show_on_error) && hooks.show_main_window) {
                hooks.show_main_window();
            }
            events.emit(event_download_state_changed, state_payload(change));
        } catch (...) {
            // Out of memory while handling one change: that change is lost to the page, the
            // next one is handled as usual.
        }
    }
}

StateListener::StateListener(std::shared_ptr<core::DownloadManager> manager, EventSink& events,
                             StateListenerHooks hooks)
    : manager_(std::move(manager)), hooks_(std::move(hooks)) {
    // The subscription is made before the thread starts, so changes sent from construction onward
    // reach the receiver.
    auto receiver = core::subscribe(*manager_);
    // events is captured by reference and must outlive this thread.
    thread_ = std::jthread([this, &events, receiver = std::move(receiver)](
                               std::stop_token stop) mutable {
        // An exception escaping the loop ends only this thread, with one line on standard error.
        try {
            run_state_listener(std::move(receiver), *manager_, events, hooks_, stop);
        } catch (const std::exception& e) {
            std::cerr << "state listener stopped: " << e.what() << '\n';
        } catch (...) {
            std::cerr << "state listener stopped\n";
        }
    });
}

}  // namespace quillo::desktop::shell
