/*
 * Turns each BridgeEvent from a connection thread into page events and window showing. Any target
 * left unset is skipped. A handoff emits download_handoff and shows the window only when the
 * show_on_handoff switch is on. A video link first hands its cookies to the media state, if
 * registered, then emits video_link and shows the window.
 */
#include "desktop/bridge/bridge_events.h"

#include "desktop/app/app_settings.h"

namespace quillo::desktop::bridge {

namespace {

void show_window(const BridgeEventTargets& targets) {
    if (targets.show_main_window) {
        targets.show_main_window();
    }
}

void emit(const BridgeEventTargets& targets, std::string_view name, const Json& payload) {
    if (targets.page) {
        targets.page->emit(name, payload);
    }
}

}  // namespace

Json HandoffPayload::to_json() const {
    Json payload = Json::object();
    payload["ids"] = ids;
    // A missing name is written as JSON null, so the key is always present. The keys come out in
    // the order ids, name, count.
    payload["name"] = name ? Json(*name) : Json(nullptr);
    payload["count"] = count;
    return payload;
}

void on_bridge_event(const BridgeEventTargets& targets, BridgeEvent event) {
    if (auto* handoff = std::get_if<Handoff>(&event)) {
        emit(targets, EVENT_DOWNLOAD_HANDOFF,
             HandoffPayload{std::move(handoff->ids), std::move(handoff->name), handoff->count}
                 .to_json());
        // Without a manager the switch cannot be read, so the window is not shown, though the page
        // already got the event.
        if (!targets.manager) {
            return;
        }
        if (read_app_flag(*targets.manager, app_flags::show_on_handoff)) {
            show_window(targets);
        }
    } else if (std::holds_alternative<Show>(event)) {
        show_window(targets);
    } else if (auto* video = std::get_if<Video>(&event)) {
        // Before the page hears of the link: its probe looks the cookies up.
        if (video->cookies && targets.media) {
            // media() is null until the media state is registered, and cookies that arrive then
            // are dropped.
            if (auto media = targets.media()) {
                media::remember_video_cookies(*media, video->url, std::move(*video->cookies));
            }
        }
        emit(targets, EVENT_VIDEO_LINK, Json(video->url));
        show_window(targets);
    }
}

BridgeEventCallback make_bridge_event_callback(BridgeEventTargets targets) {
    // The targets are moved into the closure, so every copy of the callback shares the same
    // handles.
    return [targets = std::move(targets)](BridgeEvent event) {
        on_bridge_event(targets, std::move(event));
    };
}

}  // namespace quillo::desktop::bridge
