#pragma once
// One HTTP download from the moment the manager starts it to its outcome: checks of the job,
// the probe (with retries), the HTTP/3 trial, the plan and its saving, the transfer, and the
// finish (size, digest, the move to a free name, the mark of the web).
//
// run_download never changes a download's state itself: what must survive goes through the
// DownloadSink, and the result is the outcome or the error. Retries of whole runs are the
// manager's; inside one run only the probe is retried here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/bandwidth.h"
#include "engine/config.h"
#include "engine/error.h"
#include "engine/http.h"
#include "engine/plan.h"
#include "engine/progress.h"
#include "engine/sink.h"
#include "net/url.h"
#include "platform/file.h"
#include "runtime/cancel.h"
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

// A job's link as the engine reads it: made valid UTF-8, trimmed, then parsed. Whatever reads
// a stored link again (a restart's recovery) goes through here, so both see the same URL.
[[nodiscard]] std::expected<net::Url, net::UrlError> parse_job_url(std::string_view link);

// What the checks make of a job before any request is sent.
struct CheckedJob {
    net::Url url;                                // without user name and password
    std::optional<std::string> expected_sha256;  // trimmed, lower case
    std::uint64_t workers = 1;                   // 1..max_connections
    bool adaptive = true;
    // The job's browser headers, with the credential of a link that held one among them.
    std::optional<store::SecretRecord> headers = std::nullopt;
};

// The URL (trimmed, parsed, http or https, its credential taken out by take_link_credential),
// the expected digest (64 hexadecimal characters
// after trimming, any case), the destination (an existing folder), and the connection count and
// mode with the engine's defaults filled in. Fails with InvalidUrl, UnsupportedScheme,
// InvalidExpectedHash or Io "destination folder does not exist", in that order.
[[nodiscard]] std::expected<CheckedJob, DownloadError> check_download_job(
    const DownloadJob& job, const EngineConfig& config,
    platform::FileSystem& fs = platform::system_file_system());

// The HTTP/3 trial's limit; the trial does not watch cancellation, so a pause waits at most
// this long for it.
inline constexpr std::chrono::seconds HTTP3_PROBE_TIMEOUT{5};

// What a run touches besides the network; tests put in a file system that fails on purpose
// and their own clock.
struct RunEnvironment {
    platform::FileSystem* fs = &platform::system_file_system();
    // Wall time of the partial-file token, steady time of the back-off and the checkpoints.
    const base::Clock* clock = &base::system_clock();
};

// Runs the job to its outcome on the calling thread. Cancelling `cancel` ends the probe, its
// back-off and the transfer with Canceled; the HTTP/3 trial, the hashing and the finish are
// not interrupted. After a failure the partial file and the saved progress stay for a later
// resume; a HashMismatch names the partial file, and nothing was finalized.
[[nodiscard]] std::expected<DownloadOutcome, DownloadError> run_download(
    std::shared_ptr<const Engine> engine, DownloadJob job, std::shared_ptr<DownloadSink> sink,
    std::shared_ptr<TransferProgress> progress, runtime::CancellationToken cancel,
    const RunEnvironment& env = {});

}  // namespace quillo::engine
