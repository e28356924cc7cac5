/*
 * Sends the probe and turns its answer into a ProbeResult; the response checks other requests
 * share live here too. probe_remote takes a connection slot and asks for byte 0 only. On a 416 it
 * asks again without Range, unless the server reports an empty file. read_answer then gathers the
 * name, validators, gzip flag and HTTP/3 advertisement from whichever answer stands. A 200 keeps
 * its response and slot as the body, a 206 gives size and range support through Content-Range, and
 * any other status becomes status_error. visible_header filters every header read: a value that is
 * not visible ASCII counts as absent.
 */
#include "engine/probe.h"

#include "engine/file_names.h"

namespace quillo::engine {
namespace {

std::optional<std::string_view> visible_header(const net::HttpResponse& response,
                                               std::string_view name) {
    const auto value = response.header(name);
    if (value && is_visible_ascii(*value)) {
        return value;
    }
    return std::nullopt;
}

// What a 206 tells of the size and of range support: only "bytes 0-0/T" proves both.
void read_partial_answer(const net::HttpResponse& response, ProbeResult& result) {
    const auto range = parse_content_range(response);
    if (!range) {
        return;
    }
    // The size is taken from any parsed Content-Range, but ranges count as supported only for
    // exactly 0-0. "bytes 0-0/1234" gives total 1234 and true, while "bytes 0-99/1234" gives 1234
    // and false.
    result.total = range->total;
    result.accepts_ranges = range->form == ContentRange::Form::Range && range->start == 0 &&
                            range->end == 0 && range->total.has_value();
}

// What an answer tells whatever its status: the suggested name, the validators and HTTP/3.
ProbeResult read_answer(const net::HttpResponse& response, const Engine& engine) {
    ProbeResult result{.final_url = response.url(), .client = engine.client};
    if (const auto disposition = visible_header(response, "Content-Disposition")) {
        result.suggested_name = file_name_from_disposition(*disposition);
    }
    if (!result.suggested_name) {
        // The URL path is used only when Content-Disposition gave no name.
        result.suggested_name = name_from_url_path(result.final_url);
    }
    // The gzip decision looks at the name as clean_file_name would save it, not the raw
    // suggestion.
    const std::optional<std::string> saved_name =
        result.suggested_name ? std::optional(clean_file_name(*result.suggested_name))
                              : std::nullopt;
    result.gzip_file = is_gzip_file(saved_name, visible_header(response, "Content-Type"));
    // Weak ETags are dropped, because only a strong one lets check_resume prove the file is
    // unchanged.
    if (auto etag = header_ascii(response); etag && !is_weak_etag(*etag)) {
        result.strong_etag = std::move(etag);
    }
    if (const auto modified = visible_header(response, "Last-Modified");
        modified && is_strong_last_modified(*modified, visible_header(response, "Date"))) {
        result.last_modified = std::string(*modified);
    }
    for (std::string_view value : response.header_values("Alt-Svc")) {
        if (is_visible_ascii(value) && advertises_h3(value)) {
            result.alt_svc_h3 = true;
            break;
        }
    }
    return result;
}

}  // namespace

std::expected<ProbeResult, DownloadError> probe_remote(
    const Engine& engine, const net::Url& url,
    const std::optional<store::SecretRecord>& browser_headers, std::stop_token stop) {
    // The slot is held for the whole probe. On a 200 it moves into the body; on any other outcome
    // it is released when this returns.
    auto slot = acquire_connection_slot(*engine.slots, url, stop);
    if (!slot) {
        return std::unexpected(slot.error());
    }
    auto send = [&](std::optional<std::string> range) {
        return engine.client->send(make_request(url, browser_headers, std::move(range)), stop);
    };
    auto response = send("bytes=0-0");
    if (!response) {
        return std::unexpected(error_to_string(response.error()));
    }
    if (response->status() == 416) {
        // An empty file cannot satisfy "bytes=0-0"; the server says so with "bytes */0".
        if (const auto range = parse_content_range(*response); range && range->total == 0u) {
            ProbeResult result = read_answer(*response, engine);
            result.total = 0;
            return result;
        }
        // Some servers refuse every range of a file (or of an empty one without saying so),
        // and still send it to a GET without Range. The refused answer goes first, so that
        // its connection can carry that GET.
        { const net::HttpResponse refused = std::move(*response); }
        response = send(std::nullopt);
        if (!response) {
            return std::unexpected(error_to_string(response.error()));
        }
    }

    ProbeResult result = read_answer(*response, engine);
    switch (response->status()) {
        case 200: {
            if (auto encoding = check_content_encoding(*response, result.gzip_file); !encoding) {
                return std::unexpected(encoding.error());
            }
            // content_length may be absent, which leaves the size unknown and forces a single
            // stream.
            result.total = response->content_length();
            result.body.emplace(ProbeBody{std::move(*slot), std::move(*response)});
            return result;
        }
        case 206: {
            if (auto encoding = check_content_encoding(*response, result.gzip_file); !encoding) {
                return std::unexpected(encoding.error());
            }
            // The 206 body is not kept. Its response, and the slot with it, go when this returns.
            read_partial_answer(*response, result);
            return result;
        }
        default:
            return std::unexpected(status_error(*response));
    }
}

DownloadError status_error(const net::HttpResponse& response) {
    return status_error(static_cast<std::uint16_t>(response.status()),
                        response.header("Retry-After"));
}

DownloadError status_error(std::uint16_t status, std::optional<std::string_view> retry_after) {
    switch (status) {
        case 401:
        case 403:
            return DownloadError::AccessDenied{status};
        case 404:
        case 410:
            return DownloadError::NotFound{status};
        default:
            break;
    }
    DownloadError::Http http{status, std::nullopt};
    if (retry_after) {
        // Only a Retry-After that parses as seconds is kept. An unparsable value leaves
        // retry_after empty.
        if (const auto seconds = parse_retry_after(*retry_after)) {
            http.retry_after = retry_after_duration(*seconds);
        }
    }
    return http;
}

std::optional<ContentRange> parse_content_range(const net::HttpResponse& response) {
    return parse_content_range_value(response.header("Content-Range"));
}

std::expected<void, DownloadError> check_content_encoding(const net::HttpResponse& response,
                                                          bool gzip_file) {
    const auto value = visible_header(response, "Content-Encoding");
    // An absent or non-ASCII Content-Encoding passes, since the body is then taken as sent.
    if (!value || is_accepted_encoding(*value, gzip_file)) {
        return {};
    }
    return std::unexpected<DownloadError>(DownloadError::UnsupportedEncoding{std::string(*value)});
}

std::optional<std::string> header_ascii(const net::HttpResponse& response) {
    if (const auto etag = visible_header(response, "ETag")) {
        return std::string(*etag);
    }
    return std::nullopt;
}

}  // namespace quillo::engine
