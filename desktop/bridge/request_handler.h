#pragma once
// One request of the browser extension carried out inside the application: every path ends in
// exactly one reply, and the handler never fails as a whole. Ping, show, status and video are
// answered here; add and add_batch by browser_add.h. What the user should see is sent through
// the context's event callback before the reply is built.
//
// Runs on the calling connection's thread; several connections may call it at once.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/uuid.h"
#include "bridge/request.h"
#include "bridge/response.h"
#include "desktop/bridge/bridge_context.h"

namespace quillo::desktop::bridge {

// `request` has passed validate_bridge_request; `default_folder` is what the context's
// default_download_dir gave for this request. `stop` ends the probe of a captured download.
[[nodiscard]] ::quillo::bridge::Response handle_bridge_request(
    ::quillo::bridge::Request request, const std::optional<std::filesystem::path>& default_folder,
    const BridgeContext& context, std::stop_token stop = {});

}  // namespace quillo::desktop::bridge
