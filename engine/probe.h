#pragma once
// The probe: one GET for the first byte of the file ("bytes=0-0") at the start of every run,
// from which the engine learns the size, range support, the strong ETag, a suggested name,
// HTTP/3 advertisement and the URL after redirects. When the server answers a plain 200 the
// probe keeps that response, so the file can be read from it as one stream without asking
// again.
//
// The checks that every response of the engine passes are here too: status_error,
// parse_content_range, check_content_encoding and header_ascii (the value rules underneath are
// in response_checks.h). Header values are outside input: one that is not visible ASCII counts
// as absent.
//
// probe_remote runs on the download's task and holds one ConnectionSlot from its start until
// it returns, or longer when the slot goes with the kept body. The checks are plain functions.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/http.h"
#include "engine/response_checks.h"
#include "net/http_client.h"
#include "net/url.h"
#include "store/secret.h"

namespace quillo::engine {

// The open response of a 200 probe, body unread, with the slot it was requested under. The
// response is dropped before the slot, so the permits go back only once its transfer is gone.
struct ProbeBody {
    ConnectionSlot slot;
    net::HttpResponse response;
};

struct ProbeResult {
    // The file's size, when the answer told it.
    std::optional<std::uint64_t> total = std::nullopt;
    // Only after a 200: the response to read the file from.
    std::optional<ProbeBody> body = std::nullopt;
    // The URL that answered, after every redirect.
    net::Url final_url;
    // The ETag when present, visible ASCII and not weak.
    std::optional<std::string> strong_etag = std::nullopt;
    // The first Last-Modified when visible ASCII and a strong validator (at least a second
    // before the answer's Date, is_strong_last_modified).
    std::optional<std::string> last_modified = std::nullopt;
    // From Content-Disposition, else the final URL's path; not yet cleaned.
    std::optional<std::string> suggested_name = std::nullopt;
    // The file is gzip data itself (is_gzip_file on the cleaned suggested name and the
    // Content-Type): a gzip Content-Encoding on its answers labels the file's own bytes, so the
    // probe, the range workers and the single stream all accept it and keep the bytes as sent.
    bool gzip_file = false;
    // The client the transfer is to use: the engine's default one from probe_remote.
    std::shared_ptr<net::HttpClient> client = nullptr;
    // Only a 206 whose Content-Range is exactly the first byte of a file of known size.
    bool accepts_ranges = false;
    // An Alt-Svc header advertised HTTP/3.
    bool alt_svc_h3 = false;
    // Set by the driver when its HTTP/3 trial succeeds.
    bool http3 = false;
};

// One GET of the first byte on the engine's default client, with the engine's request headers
// (and the browser headers for their own origin). A 416 that does not say the file is empty
// ("bytes */0") is asked again without Range, and that answer is the probe's. Errors: the
// client's (Transport, Redirect, Canceled when `stop` fires), status_error for unwanted
// statuses, UnsupportedEncoding.
[[nodiscard]] std::expected<ProbeResult, DownloadError> probe_remote(
    const Engine& engine, const net::Url& url,
    const std::optional<store::SecretRecord>& browser_headers, std::stop_token stop);

// An unwanted status as an error: 401 and 403 AccessDenied, 404 and 410 NotFound, anything else
// Http with the Retry-After seconds when the first Retry-After header holds a number.
[[nodiscard]] DownloadError status_error(const net::HttpResponse& response);
[[nodiscard]] DownloadError status_error(std::uint16_t status,
                                         std::optional<std::string_view> retry_after);

// The first Content-Range header, parsed (nothing when absent, not visible ASCII or malformed).
[[nodiscard]] std::optional<ContentRange> parse_content_range(const net::HttpResponse& response);

// Success unless the first Content-Encoding header, when visible ASCII, is one that
// is_accepted_encoding refuses for this file: then UnsupportedEncoding with the value as
// received.
[[nodiscard]] std::expected<void, DownloadError> check_content_encoding(
    const net::HttpResponse& response, bool gzip_file);

// The first ETag header when visible ASCII, weak or strong.
[[nodiscard]] std::optional<std::string> header_ascii(const net::HttpResponse& response);

}  // namespace quillo::engine
