/*
 * Handles the bridge's add and add_batch requests. Each is refused unless the default folder
 * exists as a directory. Its links are then added to the manager in the folder the shell's rule
 * picks, and a Handoff event tells the page which ids were made. A non-captured add that points at
 * a video site becomes a Video event instead. A captured add is probed first so the server's file
 * name can replace the guessed one. The browser's cookie, referrer and user agent travel with the
 * download as a BrowserContext, and manager failures become error responses carrying the manager's
 * text.
 */
#include "desktop/bridge/browser_add.h"

#include <sys/stat.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/probe_link.h"
#include "desktop/commands/folders.h"
#include "desktop/media/video_sites.h"
#include "engine/file_names.h"
#include "net/url.h"

namespace quillo::desktop::bridge {

namespace fs = std::filesystem;
namespace proto = ::quillo::bridge;

namespace {

bool is_existing_folder(const std::optional<fs::path>& folder) {
    struct stat st {};
    // A missing folder is refused before stat is called. stat follows symbolic links, so a link to
    // a directory counts as a folder.
    return folder && ::stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<proto::Response> refuse_without_folder(const std::optional<fs::path>& default_folder,
                                                     const std::optional<std::string>& request_id) {
    if (is_existing_folder(default_folder)) {
        return std::nullopt;
    }
    return proto::error_response_from_str(request_id, proto::codes::no_folder,
                                          proto::messages::no_folder);
}

// A form value: "+" is a space, "%XX" a byte, a "%" without two hex digits stays as it is.
std::string decode_form_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && base::hex_digit_value(text[i + 1]) >= 0 &&
                   base::hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(base::hex_digit_value(text[i + 1]) * 16 +
                                            base::hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // The decoded bytes may not form valid UTF-8, so the result goes through utf8_lossy before it
    // is used as a name.
    return base::utf8_lossy(out);
}

fs::path folder_for(const BridgeContext& context, const fs::path& base,
                    const std::optional<std::string>& name) {
    // With no folder rule installed, the file goes straight into `base`.
    return context.folders.target_folder_for ? context.folders.target_folder_for(base, name) : base;
}

}  // namespace

void send_event(const BridgeContext& context, BridgeEvent event) {
    if (context.events) {
        context.events(std::move(event));
    }
}

std::optional<std::string> non_empty_cookies(const std::optional<std::string>& cookies) {
    // An empty cookie string counts as none, so no empty cookie is passed on with a Video event.
    if (cookies && !cookies->empty()) {
        return cookies;
    }
    return std::nullopt;
}

std::optional<std::string> non_empty_text(const std::optional<std::string>& text) {
    // Text that is empty or only white space after lossy decoding counts as none. Any other text
    // is returned as sent, not trimmed.
    if (!text || base::trim_white_space(base::utf8_lossy(*text)).empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> suggested_name_for_link(std::string_view link) {
    auto segment = commands::file_name_from_url(link);
    if (!segment) {
        return std::nullopt;
    }
    // Only the part before the first '&' is kept, so a segment "report.pdf&token=1" becomes
    // "report.pdf" before it is form-decoded and cleaned.
    const std::string_view value = std::string_view(*segment).substr(0, segment->find('&'));
    return engine::clean_file_name(decode_form_value(value));
}

std::optional<core::BrowserContext> browser_context_from_request(
    std::string_view link, std::optional<std::string> referrer, std::optional<std::string> cookies,
    std::optional<std::string> user_agent) {
    auto url = net::Url::parse(link);
    // A link that does not parse gives no context at all, even when the browser sent headers.
    if (!url) {
        return std::nullopt;
    }
    // Headers are added in the order cookie, referer, user-agent, each only when it was sent, and
    // the origin comes from the parsed link.
    core::BrowserContext context{url->origin(), {}};
    if (cookies && !cookies->empty()) {
        context.headers.push_back({"cookie", std::move(*cookies)});
    }
    // Only the first four bytes are looked at, in lower case: an https referrer qualifies too.
    if (referrer && referrer->starts_with("http")) {
        context.headers.push_back({"referer", std::move(*referrer)});
    }
    if (user_agent) {
        context.headers.push_back({"user-agent", std::move(*user_agent)});
    }
    // With no header to carry, the download gets no browser context.
    if (context.headers.empty()) {
        return std::nullopt;
    }
    return context;
}

proto::Response add_from_browser(proto::Add request, const std::optional<fs::path>& default_folder,
                                 const BridgeContext& context,
                                 std::optional<std::string> request_id, std::stop_token stop) {
    if (auto refused = refuse_without_folder(default_folder, request_id)) {
        return std::move(*refused);
    }
    const bool captured = request.source == proto::AddSource::Capture;
    // Only an add that was not captured goes to the video dialog. The reply is ok with no ids, and
    // nothing is added to the manager.
    if (!captured && media::is_video_site(request.url)) {
        send_event(context, Video{request.url, non_empty_cookies(request.cookies)});
        return proto::ok_response(std::move(request_id), {});
    }
    std::optional<core::BrowserContext> browser = browser_context_from_request(
        request.url, request.referrer, request.cookies, request.user_agent);
    const std::optional<std::string> requested_name = non_empty_text(request.filename);
    // A name the browser sent wins over the one guessed from the link.
    std::optional<std::string> chosen =
        requested_name ? requested_name : suggested_name_for_link(request.url);
    if (captured) {
        // The probe uses the request's stop token and the same browser headers. A failed probe is
        // reported as not_downloadable with the manager's text.
        auto probe = core::probe_download_link(*context.manager, request.url, browser, stop);
        if (!probe) {
            return proto::error_response(std::move(request_id),
                                         std::string(proto::codes::not_downloadable),
                                         core::manager_error_text(probe.error()));
        }
        // A name found by the probe replaces the chosen name even when the browser sent one.
        // options.requested_name still keeps the browser's name.
        if (probe->file_name) {
            chosen = std::move(probe->file_name);
        }
    }
    core::AddOptions options;
    options.requested_name = requested_name;
    options.browser_context = std::move(browser);
    options.idempotency_key = std::move(request.idempotency_key);
    // Dereferencing is sound here because refuse_without_folder let the request through only with
    // an existing folder.
    const fs::path folder = folder_for(context, *default_folder, chosen);
    auto id = core::add_download(*context.manager, request.url, folder, options);
    if (!id) {
        return proto::error_response(std::move(request_id), std::string(proto::codes::rejected),
                                     core::manager_error_text(id.error()));
    }
    std::string id_text = id->to_string();
    // The page hears of the download before the reply is built, and the reply also carries the
    // chosen name.
    send_event(context, Handoff{{id_text}, chosen, 1});
    proto::Response reply = proto::ok_response(std::move(request_id), {std::move(id_text)});
    reply.name = std::move(chosen);
    return reply;
}

proto::Response add_batch_from_browser(proto::AddBatch request,
                                       const std::optional<fs::path>& default_folder,
                                       const BridgeContext& context,
                                       std::optional<std::string> request_id) {
    if (auto refused = refuse_without_folder(default_folder, request_id)) {
        return std::move(*refused);
    }
    std::vector<std::string> ids;
    ids.reserve(request.urls.size());
    for (std::size_t i = 0; i < request.urls.size(); ++i) {
        const std::string& link = request.urls[i];
        core::AddOptions options;
        // Each link gets its own key, the request's key plus its index; key "k" gives "k:0", "k:1"
        // and so on.
        options.idempotency_key = request.idempotency_key + ":" + std::to_string(i);
        const fs::path folder = folder_for(context, *default_folder, commands::file_name_from_url(link));
        auto id = core::add_download(*context.manager, link, folder, options);
        // The batch stops at the first rejected link and sends no Handoff. Links added before it
        // are not removed here, and the error names the failing link.
        if (!id) {
            return proto::error_response(std::move(request_id), std::string(proto::codes::rejected),
                                         link + ": " + core::manager_error_text(id.error()));
        }
        ids.push_back(id->to_string());
    }
    const std::size_t count = ids.size();
    // A batch carries no name, and its count is the number of ids made.
    send_event(context, Handoff{ids, std::nullopt, count});
    return proto::ok_response(std::move(request_id), std::move(ids));
}

}  // namespace quillo::desktop::bridge
