#include "core/add.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/queue.h"
#include "engine/download.h"
#include "engine/http.h"
#include "net/url.h"

namespace quillo::core {

namespace {

// The browser headers worth carrying to the server; everything else a context brings is
// dropped, so no credential of another kind (Authorization, ...) is ever stored or sent.
constexpr std::array<std::string_view, 4> kept_header_names = {"cookie", "referer", "user-agent",
                                                               "accept-language"};

ManagerError invalid(std::string text) {
    return ManagerError::Invalid{std::move(text)};
}

// The same trimming as the probe of a link, so that a pasted link with a no-break or
// ideographic space around it is stored as the link the user saw. A link that is not UTF-8
// keeps its bytes; only ASCII white space comes off it.
std::string_view trim_link(std::string_view link) {
    return base::is_valid_utf8(link) ? base::trim_white_space(link) : base::trim_ascii(link);
}

// The link to store, with its credential moved among the headers of the extras.
std::string sealed_link(std::string_view link, store::DownloadExtras& extras) {
    const auto url = engine::parse_job_url(link);
    if (!url || !url->has_credentials()) {
        return std::string(link);
    }
    std::optional<store::SecretRecord> headers;
    if (!extras.headers.empty()) {
        headers = store::SecretRecord{std::move(extras.scope_origin), std::move(extras.headers)};
    }
    engine::LinkRequest request = engine::take_link_credential(*url, std::move(headers));
    extras.scope_origin = std::move(request.headers->scope_origin);
    extras.headers = std::move(request.headers->headers);
    return request.url.str();
}

bool is_well_formed_value(std::string_view value) {
    return value.size() <= max_browser_header_value &&
           value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

std::expected<ValidatedRequest, ManagerError> validate_request(std::string_view link,
                                                               const BrowserContext& context) {
    const auto url = net::Url::parse(link);
    if (!url) {
        return std::unexpected(invalid("not a valid link"));
    }
    ValidatedRequest validated{.origin = url->origin()};
    if (validated.origin != context.origin) {
        return std::unexpected(invalid("browser context must belong to the link's own site"));
    }
    for (const auto& [name, value] : context.headers) {
        std::string lower = base::to_ascii_lower(name);
        if (std::find(kept_header_names.begin(), kept_header_names.end(), lower) ==
            kept_header_names.end()) {
            continue;
        }
        if (!is_well_formed_value(value)) {
            return std::unexpected(invalid("header " + lower + " is malformed"));
        }
        validated.headers.emplace_back(std::move(lower), value);
    }
    return validated;
}

std::expected<base::Uuid, ManagerError> add_download(DownloadManager& manager,
                                                     std::string_view link,
                                                     const std::filesystem::path& dest_dir,
                                                     const AddOptions& options) {
    if (options.idempotency_key) {
        auto earlier = manager.store->find_handoff(*options.idempotency_key);
        if (!earlier) {
            return std::unexpected(ManagerError(std::move(earlier.error())));
        }
        if (*earlier) {
            return **earlier;
        }
    }

    const std::string_view trimmed = trim_link(link);
    store::DownloadExtras extras{.handoff_key = options.idempotency_key};
    if (options.browser_context) {
        auto validated = validate_request(trimmed, *options.browser_context);
        if (!validated) {
            return std::unexpected(std::move(validated.error()));
        }
        extras.scope_origin = std::move(validated->origin);
        extras.headers = std::move(validated->headers);
    }

    std::string stored_link = sealed_link(trimmed, extras);
    const store::NewDownload row{
        .url = std::move(stored_link),
        .dest_dir = dest_dir,
        .requested_name = options.requested_name,
        .max_workers = options.max_workers,
        .expected_sha256 = options.expected_sha256,
        .priority = options.priority,
        .rate_limit = options.rate_limit,
        .media_format = options.media_format,
        .start = !options.start_paused,
        .failed_reason = options.failed_reason,
    };
    base::Uuid id;
    {
        // The new row is announced before any pass can start it and announce downloading.
        std::lock_guard pass(manager.pump_lock);
        auto added = manager.store->insert_download(row, extras);
        if (!added) {
            return std::unexpected(ManagerError(std::move(added.error())));
        }
        id = added->id;
        if (!added->inserted) {
            // Another add with this key stored its download since the look-up above.
            return id;
        }
        send_state_change(manager, id, added->inserted->state);
    }
    pump_queue(manager);
    return id;
}

}  // namespace quillo::core
