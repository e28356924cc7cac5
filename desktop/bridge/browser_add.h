#pragma once
// Downloads that the browser hands over: one link with what the browser knew of it (add), or a
// list of links (add_batch). An add becomes one download of the manager with the browser's
// headers kept for the link's own site and the request's idempotency key, so that a hand-off
// the extension repeats finds the earlier download; a video page that was not captured goes to
// the page's video dialog instead; a captured download is probed first, and a link that cannot
// be fetched is refused before anything is added.
//
// Both run on the calling connection's thread; the probe of a captured link waits for the
// server (it ends early on `stop`).

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "bridge/request.h"
#include "bridge/response.h"
#include "core/add.h"
#include "desktop/bridge/bridge_context.h"

namespace quillo::desktop::bridge {

[[nodiscard]] ::quillo::bridge::Response add_from_browser(
    ::quillo::bridge::Add request, const std::optional<std::filesystem::path>& default_folder,
    const BridgeContext& context, std::optional<std::string> request_id, std::stop_token stop = {});

[[nodiscard]] ::quillo::bridge::Response add_batch_from_browser(
    ::quillo::bridge::AddBatch request, const std::optional<std::filesystem::path>& default_folder,
    const BridgeContext& context, std::optional<std::string> request_id);

// The link's origin with the headers that qualify, in the order cookie (when not empty),
// referer (when it begins with "http"), user-agent (whenever given); none when none does or
// the link does not parse.
[[nodiscard]] std::optional<core::BrowserContext> browser_context_from_request(
    std::string_view link, std::optional<std::string> referrer, std::optional<std::string> cookies,
    std::optional<std::string> user_agent);

// The link's last non-empty path segment, decoded as a form value ("+" is a space, "%"
// escapes, up to the first "&") and cleaned into a file name; none without such a segment.
[[nodiscard]] std::optional<std::string> suggested_name_for_link(std::string_view link);

// Hands the event to the context's callback, when it has one.
void send_event(const BridgeContext& context, BridgeEvent event);

// The cookies of a Video event: an empty text is none.
[[nodiscard]] std::optional<std::string> non_empty_cookies(
    const std::optional<std::string>& cookies);

// The text itself when it holds more than white space.
[[nodiscard]] std::optional<std::string> non_empty_text(const std::optional<std::string>& text);

}  // namespace quillo::desktop::bridge
