#include "engine/download.h"

#include <algorithm>

#include "base/utf8.h"

namespace quillo::engine {
namespace {

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::optional<std::string> normalized_sha256(std::string_view text) {
    std::string value(base::trim_white_space(base::utf8_lossy(text)));
    std::ranges::transform(value, value.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (value.size() != 64 || !std::ranges::all_of(value, is_lower_hex)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::expected<CheckedJob, DownloadError> check_download_job(const DownloadJob& job,
                                                            const EngineConfig& config,
                                                            platform::FileSystem& fs) {
    const std::string text = base::utf8_lossy(job.url);
    auto url = net::Url::parse(base::trim_white_space(text));
    if (!url) {
        return std::unexpected(
            DownloadError::InvalidUrl{std::string(net::url_error_text(url.error()))});
    }
    if (url->scheme() != "http" && url->scheme() != "https") {
        return std::unexpected(DownloadError::UnsupportedScheme{url->scheme()});
    }
    std::optional<std::string> expected;
    if (job.expected_sha256) {
        expected = normalized_sha256(*job.expected_sha256);
        if (!expected) {
            return std::unexpected(DownloadError::InvalidExpectedHash{});
        }
    }
    if (!fs.is_directory(job.dest_dir)) {
        return std::unexpected(IoError{"destination folder does not exist"});
    }
    const std::uint64_t limit = std::max<std::uint64_t>(config.max_connections, 1);
    const std::uint64_t workers =
        std::clamp<std::uint64_t>(job.max_workers.value_or(config.max_connections), 1, limit);
    return CheckedJob{*std::move(url), std::move(expected), workers,
                      job.adaptive.value_or(config.adaptive)};
}

}  // namespace quillo::engine
