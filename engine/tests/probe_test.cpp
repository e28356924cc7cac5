/*
 * Table tests for two pure helpers: status_error, which maps an HTTP status and optional
 * Retry-After value to a DownloadError, and name_from_url_path together with clean_file_name,
 * which derive a file name from a URL.
 */
#include "engine/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "engine/file_names.h"

namespace quillo::engine {
namespace {

using namespace std::chrono_literals;

TEST(StatusError, Table) {
    struct Case {
        std::uint16_t status;
        std::optional<std::string> retry_after;
        DownloadError error;
    };
    // 401/403 and 404/410 ignore Retry-After; elsewhere only a number is read, with surrounding
    // spaces and a plus sign allowed, and a value too large for nanoseconds saturates at
    // nanoseconds::max().
    const Case cases[] = {
        {401, std::nullopt, DownloadError::AccessDenied{401}},
        {403, "120", DownloadError::AccessDenied{403}},  // whatever its Retry-After
        {404, std::nullopt, DownloadError::NotFound{404}},
        {410, "5", DownloadError::NotFound{410}},
        {503, "120", DownloadError::Http{503, 120s}},
        {503, " +7 ", DownloadError::Http{503, 7s}},
        {503, "Wed, 21 Oct 2015 07:28:00 GMT", DownloadError::Http{503, std::nullopt}},
        {429, std::nullopt, DownloadError::Http{429, std::nullopt}},
        {416, "1\xC3\xA9", DownloadError::Http{416, std::nullopt}},
        {500, "18446744073709551615", DownloadError::Http{500, std::chrono::nanoseconds::max()}},
        {304, std::nullopt, DownloadError::Http{304, std::nullopt}},
    };
    for (const auto& c : cases) {
        const std::optional<std::string_view> header =
            c.retry_after ? std::optional<std::string_view>(*c.retry_after) : std::nullopt;
        EXPECT_EQ(status_error(c.status, header), c.error) << c.status;
    }
}

TEST(NameFromUrl, UsesTheLastPathSegmentOnly) {
    const auto name = [](const char* url) {
        return name_from_url_path(net::Url::parse(url).value());
    };
    // Query and fragment are ignored, and a trailing slash falls back to the last non-empty
    // segment.
    EXPECT_EQ(name("https://h.example/files/2024/?name=x.zip#frag"), "2024");
    EXPECT_EQ(name("https://h.example/a%20b.zip"), "a b.zip");
    EXPECT_EQ(name("https://h.example"), std::nullopt);
    // Percent-decoding can produce slashes, so clean_file_name must reduce the result to its last
    // component.
    EXPECT_EQ(name("https://h.example/dl/..%2F..%2Fetc%2Fpasswd"), "../../etc/passwd");
    EXPECT_EQ(clean_file_name(*name("https://h.example/dl/..%2F..%2Fetc%2Fpasswd")), "passwd");
    EXPECT_EQ(name("mailto:someone@h.example"), std::nullopt);
}

}  // namespace
}  // namespace quillo::engine
