#pragma once
// What the browser bridge asks of the application's screen. The request handler runs on a
// connection's thread and touches no window and no page: it hands each such wish over as one
// BridgeEvent to the callback that the set-up installs, and goes on when the call returns. The
// callback turns it into page events (download_handoff, video_link) and into showing the main
// window, which it posts to the main thread without waiting.
//
// THREADS. The callback is called from several connection threads at once; it has no lock of
// its own and only uses shared handles. Every failure inside it is dropped: the reply to the
// browser never depends on what the screen did.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/manager.h"
#include "desktop/app/events.h"
#include "desktop/app/json.h"
#include "desktop/media/media.h"

namespace quillo::desktop::bridge {

inline constexpr std::string_view EVENT_DOWNLOAD_HANDOFF = "download_handoff";
inline constexpr std::string_view EVENT_VIDEO_LINK = "video_link";

// Downloads handed over by an add (one id, the chosen name) or an add_batch (one id per link,
// no name).
struct Handoff {
    std::vector<std::string> ids;
    std::optional<std::string> name;
    std::size_t count = 0;
    friend bool operator==(const Handoff&, const Handoff&) = default;
};

// Bring the application forward.
struct Show {
    friend bool operator==(const Show&, const Show&) = default;
};

// A video page for the page's video dialog, with the browser's cookies for it when it sent any.
struct Video {
    std::string url;
    std::optional<std::string> cookies;
    friend bool operator==(const Video&, const Video&) = default;
};

using BridgeEvent = std::variant<Handoff, Show, Video>;

// The payload of download_handoff: {"ids": [...], "name": text or null, "count": n}.
struct HandoffPayload {
    std::vector<std::string> ids;
    std::optional<std::string> name;
    std::size_t count = 0;

    [[nodiscard]] Json to_json() const;
};

// Shared by the server and every connection; copies share the captured handles.
using BridgeEventCallback = std::function<void(BridgeEvent)>;

// What on_bridge_event reaches: the page, the settings, the main window and the video tools.
struct BridgeEventTargets {
    std::shared_ptr<EventSink> page;
    std::shared_ptr<core::DownloadManager> manager;
    // Posts the showing of the main window to the main thread and returns without waiting.
    std::function<void()> show_main_window;
    // The video tools' state as registered with the application; null until it is (the set-up
    // registers it after the server starts), and cookies that arrive before are not kept.
    std::function<std::shared_ptr<media::Media>()> media;
};

void on_bridge_event(const BridgeEventTargets& targets, BridgeEvent event);

// The callback that calls on_bridge_event with these targets.
[[nodiscard]] BridgeEventCallback make_bridge_event_callback(BridgeEventTargets targets);

}  // namespace quillo::desktop::bridge
