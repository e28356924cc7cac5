#include "engine/probe.h"

#include "engine/response_checks.h"

namespace quillo::engine {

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
        if (const auto seconds = parse_retry_after(*retry_after)) {
            http.retry_after = retry_after_duration(*seconds);
        }
    }
    return http;
}

}  // namespace quillo::engine
