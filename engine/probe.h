#pragma once
// The probe: one GET for the first byte of the file ("bytes=0-0") at the start of every run,
// from which the engine learns the size, range support, the strong ETag, a suggested name,
// HTTP/3 advertisement and the URL after redirects.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/error.h"
#include "net/url.h"

namespace quillo::engine {

struct ProbeResult {
    // The file's size, when the answer told it.
    std::optional<std::uint64_t> total = std::nullopt;
    // The URL that answered, after every redirect.
    net::Url final_url;
    // The ETag when present, visible ASCII and not weak.
    std::optional<std::string> strong_etag = std::nullopt;
    // The first Last-Modified when visible ASCII.
    std::optional<std::string> last_modified = std::nullopt;
    // From Content-Disposition, else the final URL's path; not yet cleaned.
    std::optional<std::string> suggested_name = std::nullopt;
    // Only a 206 whose Content-Range is exactly the first byte of a file of known size.
    bool accepts_ranges = false;
    // An Alt-Svc header advertised HTTP/3.
    bool alt_svc_h3 = false;
    // Set by the driver when its HTTP/3 trial succeeds.
    bool http3 = false;
};

// An unwanted status as an error: 401 and 403 AccessDenied, 404 and 410 NotFound, anything else
// Http with the Retry-After seconds when the first Retry-After header (given here when present)
// holds a number.
[[nodiscard]] DownloadError status_error(std::uint16_t status,
                                         std::optional<std::string_view> retry_after);

}  // namespace quillo::engine
