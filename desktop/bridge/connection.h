#pragma once
// One admitted client of the bridge socket: request frames are read, checked and carried out
// one at a time, each answered with exactly one reply frame, until the client closes its end,
// a frame cannot be read (oversized, cut short) or a reply cannot be written. A request that
// is not valid is answered "invalid_message" and touches nothing; the connection stays open.
//
// Runs on the connection's own thread; every wait on the socket ends at once on `stop`.

#include <stop_token>
#include <string_view>

#include "bridge/response.h"
#include "desktop/bridge/bridge_context.h"
#include "platform/local_socket.h"

namespace quillo::desktop::bridge {

void handle_bridge_connection(platform::LocalStream connection, const BridgeContext& context,
                              std::stop_token stop);

// The reply to one frame body, as the connection writes it.
[[nodiscard]] ::quillo::bridge::Response reply_to_frame(std::string_view body,
                                                        const BridgeContext& context,
                                                        std::stop_token stop = {});

}  // namespace quillo::desktop::bridge
