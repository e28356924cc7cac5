/*
 * Turns a link caught by the browser bridge into a ProbeSummary. The text is made valid UTF-8 and
 * trimmed, an optional browser context is checked and kept as a header record, and the URL is
 * parsed and held to http or https. engine::probe_remote then asks the server through the
 * manager's engine. A failure at any step returns as ManagerError, and no later step runs.
 */
#include "core/probe_link.h"

#include "base/utf8.h"
#include "engine/file_names.h"
#include "engine/http.h"
#include "engine/probe.h"
#include "net/url.h"

namespace quillo::core {

std::expected<ProbeSummary, ManagerError> probe_download_link(
    DownloadManager& manager, std::string_view link, const std::optional<BrowserContext>& context,
    std::stop_token stop) {
    const std::string text = base::utf8_lossy(link);
    const std::string trimmed(base::trim_white_space(text));
    std::optional<store::SecretRecord> headers;
    if (context) {
        // The context is checked against the trimmed text, which is the same string parsed below,
        // so the approved headers belong to the link actually probed.
        auto validated = validate_request(trimmed, *context);
        if (!validated) {
            return std::unexpected(validated.error());
        }
        headers = store::SecretRecord{std::move(validated->origin), std::move(validated->headers)};
    }
    auto url = net::Url::parse(trimmed);
    if (!url) {
        return std::unexpected(ManagerError(engine::DownloadError(
            engine::DownloadError::InvalidUrl{std::string(net::url_error_text(url.error()))})));
    }
    if (url->scheme() != "http" && url->scheme() != "https") {
        return std::unexpected(ManagerError(
            engine::DownloadError(engine::DownloadError::UnsupportedScheme{url->scheme()})));
    }
    // The credential of a link goes as a header, so the final URL handed back carries none.
    engine::LinkRequest request = engine::take_link_credential(*url, std::move(headers));
    auto probe = engine::probe_remote(*manager.engine, request.url, request.headers, stop);
    if (!probe) {
        return std::unexpected(ManagerError(probe.error()));
    }
    ProbeSummary summary;
    summary.total = probe->total;
    summary.final_url = probe->final_url.str();
    if (probe->suggested_name) {
        // A name the probe suggests passes through clean_file_name before it is shown; without
        // one, file_name stays empty.
        summary.file_name = engine::clean_file_name(*probe->suggested_name);
    }
    summary.accepts_ranges = probe->accepts_ranges;
    // Dropping the probe's kept response gives its connection slot back.
    return summary;
}

}  // namespace quillo::core
