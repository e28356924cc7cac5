/*
 * Carries out one validated bridge request according to its kind. Each request first marks the
 * extension as seen in the application flags. std::visit then picks the branch. Ping counts active
 * downloads, show and video hand an event to the context's callback, and status reads the stored
 * record together with any live progress. Add and add_batch go to browser_add. Only the video, add
 * and add_batch replies echo the request id; the others answer with none.
 */
#include "desktop/bridge/request_handler.h"

#include "base/ascii.h"
#include "base/utf8.h"
#include "bridge/validation.h"
#include "core/queue.h"
#include "core/settings.h"
#include "desktop/app/app_settings.h"
#include "desktop/commands/download_id.h"
#include "desktop/bridge/browser_add.h"

namespace quillo::desktop::bridge {

namespace proto = ::quillo::bridge;

namespace {

// Set the first time the extension reaches the application, and again whenever the row holds
// anything but "1".
void note_extension_seen(core::DownloadManager& manager) {
    // The write happens only when the read does not report the flag as set. Its result is
    // discarded, so a failing write never changes the reply.
    if (read_app_flag(manager, app_flags::extension_seen)) {
        return;
    }
    // Two first requests at once may both write it; a failed write is tried again next time.
    (void)write_app_flag(manager, app_flags::extension_seen, true);
}

proto::Response status_of(const proto::Status& request, core::DownloadManager& manager) {
    // A malformed id is answered invalid_message. A well-formed id with no stored record is
    // answered not_found, with the manager's error text.
    const auto id = commands::parse_download_id(request.id);
    if (!id) {
        return proto::error_response_from_str(std::nullopt, proto::codes::invalid_message,
                                              proto::messages::bad_id);
    }
    auto record = core::load_download(manager, *id);
    if (!record) {
        return proto::error_response(std::nullopt, std::string(proto::codes::not_found),
                                     core::manager_error_text(record.error()));
    }
    // When the manager has live progress for this id, its counts take precedence over the stored
    // ones.
    const auto live = core::live_progress(manager, *id);
    proto::Response reply = proto::ok_response(std::nullopt, {request.id});
    reply.state = std::string(store::state_name(record->state));
    reply.received = live ? live->received : record->durable_bytes;
    // The live total is used only when it tests true; otherwise the record's total is reported.
    reply.total = live && live->total ? live->total : record->total_bytes;
    if (live) {
        reply.workers = static_cast<std::size_t>(live->workers);
    }
    // Once a final path with a file name exists, that name wins: /d/a.zip gives "a.zip", with any
    // bytes that are not UTF-8 replaced. Otherwise the record's own name is used.
    if (record->final_path && !record->final_path->filename().empty()) {
        reply.name = base::utf8_lossy(record->final_path->filename().native());
    } else {
        reply.name = record->name;
    }
    return reply;
}

}  // namespace

proto::Response handle_bridge_request(proto::Request request,
                                      const std::optional<std::filesystem::path>& default_folder,
                                      const BridgeContext& context, std::stop_token stop) {
    // Dereferenced without a check, so the context must carry a manager.
    core::DownloadManager& manager = *context.manager;
    note_extension_seen(manager);
    // Taken before the visit, because the add branches move the request's alternative away.
    std::optional<std::string> request_id = proto::request_id_of(request);
    return std::visit(
        [&](auto& r) -> proto::Response {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, proto::Ping>) {
                proto::Response reply = proto::ok_response(std::nullopt, {});
                reply.active_downloads = core::active_count(manager);
                return reply;
            } else if constexpr (std::is_same_v<T, proto::Show>) {
                send_event(context, Show{});
                return proto::ok_response(std::nullopt, {});
            } else if constexpr (std::is_same_v<T, proto::Status>) {
                return status_of(r, manager);
            } else if constexpr (std::is_same_v<T, proto::Video>) {
                send_event(context, Video{r.url, non_empty_cookies(r.cookies)});
                return proto::ok_response(std::move(request_id), {});
            } else if constexpr (std::is_same_v<T, proto::Add>) {
                return add_from_browser(std::move(r), default_folder, context,
                                        std::move(request_id), stop);
            } else {
                return add_batch_from_browser(std::move(r), default_folder, context,
                                              std::move(request_id));
            }
        },
        request);
}

}  // namespace quillo::desktop::bridge
