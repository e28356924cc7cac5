#include "desktop/bridge/connection.h"

#include "bridge/frame.h"
#include "bridge/socket_stream.h"
#include "bridge/validation.h"
#include "desktop/bridge/request_handler.h"

namespace quillo::desktop::bridge {

namespace proto = ::quillo::bridge;

proto::Response reply_to_frame(std::string_view body, const BridgeContext& context,
                               std::stop_token stop) {
    auto request = proto::parse_request(body);
    if (!request) {
        return proto::error_response(std::nullopt, std::string(proto::codes::invalid_message),
                                     std::move(request.error().message));
    }
    if (auto valid = proto::validate_bridge_request(*request); !valid) {
        return proto::error_response(proto::request_id_of(*request),
                                     std::string(proto::codes::invalid_message),
                                     std::move(valid.error()));
    }
    // Asked for every request, so that a changed setting counts from the next one on.
    std::optional<std::filesystem::path> folder;
    if (context.folders.default_download_dir) {
        folder = context.folders.default_download_dir();
    }
    return handle_bridge_request(std::move(*request), folder, context, std::move(stop));
}

void handle_bridge_connection(platform::LocalStream connection, const BridgeContext& context,
                              std::stop_token stop) {
    proto::SocketStream stream(connection, platform::IoWait{.stop = stop});
    for (;;) {
        // No reply to a frame that cannot be read: an oversized body is never read at all.
        auto body = proto::read_frame(stream);
        if (!body || !*body) {
            return;
        }
        const proto::Response reply = reply_to_frame(**body, context, stop);
        if (!proto::write_frame(stream, proto::serialize_response(reply))) {
            return;
        }
    }
}

}  // namespace quillo::desktop::bridge
