#pragma once
// One HTTP download from the moment the manager starts it to its outcome: checks of the job,
// the probe (with retries), the HTTP/3 trial, the plan and its saving, the transfer, and the
// finish (size, digest, the move to a free name, the mark of the web).
//
// run_download never changes a download's state itself: what must survive goes through the
// DownloadSink, and the result is the outcome or the error. Retries of whole runs are the
// manager's; inside one run only the probe is retried here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/bandwidth.h"
#include "engine/config.h"
#include "engine/error.h"
#include "engine/plan.h"
#include "net/url.h"
#include "platform/file.h"
#include "store/secret.h"

namespace quillo::engine {

struct DownloadJob {
    std::string url;  // as stored with the download
    std::filesystem::path dest_dir;
    std::optional<std::string> requested_name = std::nullopt;
    std::optional<std::string> expected_sha256 = std::nullopt;
    // Largest number of parallel connections; the engine's max_connections when absent.
    std::optional<std::uint64_t> max_workers = std::nullopt;
    // The engine's default when absent.
    std::optional<bool> adaptive = std::nullopt;
    // Present when the download resumes what an earlier run saved.
    std::optional<SavedPlan> saved_plan = std::nullopt;
    // None: no bandwidth limit.
    std::shared_ptr<BandwidthHandle> bandwidth = nullptr;
    // Headers captured by the browser, and the one origin they may go to.
    std::optional<store::SecretRecord> browser_headers = std::nullopt;
};

struct DownloadOutcome {
    std::filesystem::path final_path;
    // 64 lower-case hexadecimal characters; video jobs have none.
    std::optional<std::string> sha256;
};

// What the checks make of a job before any request is sent.
struct CheckedJob {
    net::Url url;
    std::optional<std::string> expected_sha256;  // trimmed, lower case
    std::uint64_t workers = 1;                   // 1..max_connections
    bool adaptive = true;
};

// The URL (trimmed, parsed, http or https), the expected digest (64 hexadecimal characters
// after trimming, any case), the destination (an existing folder), and the connection count and
// mode with the engine's defaults filled in. Fails with InvalidUrl, UnsupportedScheme,
// InvalidExpectedHash or Io "destination folder does not exist", in that order.
[[nodiscard]] std::expected<CheckedJob, DownloadError> check_download_job(
    const DownloadJob& job, const EngineConfig& config,
    platform::FileSystem& fs = platform::system_file_system());

}  // namespace quillo::engine
