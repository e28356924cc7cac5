/*
 * Pins the user-facing text of every DownloadError variant, the retry decision for each error
 * kind, and how retry_after_duration turns whole seconds into a nanosecond duration that
 * saturates. It also checks how TransferProgress tells an unknown size from an empty one, and each
 * EngineConfig default. Each test builds its own values and shares no state, so the tests can run
 * in any order.
 */
#include "engine/error.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/config.h"
#include "engine/progress.h"

namespace quillo::engine {
namespace {

using E = DownloadError;

// The rows show which fields reach the text. The Http retry-after, the HashMismatch path and the
// External flag never appear, while both hashes do. A new variant needs a new row here, or the
// assertion below stops the build.
TEST(DownloadError, TextOfEveryVariant) {
    struct Case {
        DownloadError error;
        const char* text;
    };
    const Case cases[] = {
        {E::InvalidUrl{"no host"}, "invalid URL: no host"},
        {E::UnsupportedScheme{"ftp"},
         "unsupported scheme 'ftp'; only http and https are supported"},
        {E::Redirect{"https to http"}, "redirect rejected: https to http"},
        {E::AccessDenied{403}, "access denied by server (HTTP 403); sign-in may be required"},
        {E::NotFound{410}, "file is not available on the server (HTTP 410)"},
        {E::Http{503, std::chrono::seconds(120)}, "server returned HTTP 503"},
        {E::Transport{"connection reset"}, "network error: connection reset"},
        {E::Truncated{1024}, "connection closed early; 1024 bytes missing"},
        {E::RangesNotHonored{}, "server did not honor byte ranges"},
        {E::RepresentationChanged{"size changed from 10 to 20 bytes"},
         "the file changed on the server: size changed from 10 to 20 bytes"},
        {E::ResumeUnavailable{"no validator"}, "cannot resume: no validator"},
        {E::UnsupportedEncoding{"gzip"}, "server sent unsupported content encoding 'gzip'"},
        {E::InvalidExpectedHash{}, "expected SHA-256 is not 64 hex characters"},
        {E::HashMismatch{"aa11", "bb22", "/tmp/x.quillo-part"},
         "SHA-256 mismatch: expected aa11, got bb22"},
        {E::Canceled{}, "download canceled"},
        {E::External{"yt-dlp exited with status 1", true}, "yt-dlp exited with status 1"},
        {E::Io{"No space left on device (os error 28)"},
         "file error: No space left on device (os error 28)"},
    };
    // Compares the row count with the number of alternatives at compile time. It checks only the
    // count, so a duplicated variant standing in for a missing one would still compile.
    static_assert(std::size(cases) == std::variant_size_v<E::Variant>);
    for (const auto& c : cases) {
        EXPECT_EQ(format_download_error(c.error), c.text);
    }
}

// Compared with os_error_text rather than a fixed string, so the expectation holds wherever the
// system's message for error 28 reads differently.
TEST(DownloadError, IoErrorFromOsErrorCarriesSystemText) {
    EXPECT_EQ(format_download_error(io_error(base::OsError{28})),
              "file error: " + base::os_error_text(28));
}

// Among the status codes listed, only 408, 429, 500, 502, 503 and 504 retry, while 501 and 505 do
// not. External follows its own flag, and every other kind shown is final.
TEST(DownloadError, Retryable) {
    struct Case {
        DownloadError error;
        bool retryable;
    };
    const Case cases[] = {
        {E::Transport{"timeout"}, true},
        {E::Truncated{1}, true},
        {E::Http{408, {}}, true},
        {E::Http{429, std::chrono::seconds(5)}, true},
        {E::Http{500, {}}, true},
        {E::Http{501, {}}, false},
        {E::Http{502, {}}, true},
        {E::Http{503, {}}, true},
        {E::Http{504, {}}, true},
        {E::Http{505, {}}, false},
        {E::Http{400, {}}, false},
        {E::Http{416, {}}, false},
        {E::External{"flaky", true}, true},
        {E::External{"bad format", false}, false},
        {E::AccessDenied{403}, false},
        {E::NotFound{404}, false},
        {E::Canceled{}, false},
        {E::Io{"disk full"}, false},
        {E::RangesNotHonored{}, false},
        {E::InvalidUrl{"x"}, false},
        {E::HashMismatch{"a", "b", "p"}, false},
    };
    for (const auto& c : cases) {
        // Streaming the formatted text names the failing row.
        EXPECT_EQ(is_retryable(c.error), c.retryable) << format_download_error(c.error);
    }
}

// A signed 64-bit nanosecond count ends at 9,223,372,036,854,775,807, just over 9,223,372,036
// seconds. That many seconds converts exactly, while one second more clamps to nanoseconds::max
// instead of wrapping.
TEST(DownloadError, RetryAfterSaturatesInsteadOfOverflowing) {
    EXPECT_EQ(retry_after_duration(120), std::chrono::seconds(120));
    EXPECT_EQ(retry_after_duration(0), std::chrono::nanoseconds(0));
    EXPECT_EQ(retry_after_duration(9'223'372'036), std::chrono::seconds(9'223'372'036));
    EXPECT_EQ(retry_after_duration(9'223'372'037), std::chrono::nanoseconds::max());
    EXPECT_EQ(retry_after_duration(std::numeric_limits<std::uint64_t>::max()),
              std::chrono::nanoseconds::max());
}

// A default TransferProgress has no known total, while zero is a real, empty size, so zero cannot
// serve as the unknown marker.
TEST(TransferProgress, AllOnesTotalMeansNoSizeAndZeroMeansEmpty) {
    TransferProgress progress;
    EXPECT_EQ(progress.known_total(), std::nullopt);
    progress.total = 0;
    EXPECT_EQ(progress.known_total(), 0u);
}

// Any change to a default must be mirrored here. The byte sizes are 16 MiB, 4 MiB, 8 MiB and 64
// MiB.
TEST(EngineConfig, Defaults) {
    const EngineConfig config;
    EXPECT_EQ(config.retry_base, std::chrono::seconds(1));
    EXPECT_EQ(config.retry_max, std::chrono::seconds(60));
    EXPECT_EQ(config.connect_timeout, std::chrono::seconds(15));
    EXPECT_EQ(config.read_timeout, std::chrono::seconds(30));
    EXPECT_EQ(config.header_timeout, std::chrono::seconds(30));
    EXPECT_EQ(config.checkpoint_interval, std::chrono::seconds(2));
    EXPECT_EQ(config.adaptive_period, std::chrono::seconds(3));
    EXPECT_EQ(config.max_connections, 16u);
    EXPECT_EQ(config.split_min_size, 16'777'216u);
    EXPECT_EQ(config.min_segment, 4'194'304u);
    EXPECT_EQ(config.writer_queue, 256u);
    EXPECT_EQ(config.checkpoint_bytes, 8'388'608u);
    EXPECT_EQ(config.per_host_connections, 16u);
    EXPECT_EQ(config.total_connections, 32u);
    EXPECT_EQ(config.adaptive_start_min_size, 67'108'864u);
    EXPECT_EQ(config.adaptive_start_connections, 4u);
    EXPECT_EQ(config.max_attempts, 5u);
    EXPECT_TRUE(config.adaptive);
    EXPECT_TRUE(config.enable_http3);
}

}  // namespace
}  // namespace quillo::engine
