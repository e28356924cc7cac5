/*
 * Carries one job from its checks to its outcome on the calling thread, each step returning its
 * error at once. check_download_job validates the job and fills in defaults, probe_with_retries
 * asks the server until it answers, try_http3 may swap the probe's client, then a plan is resumed
 * or made and saved through the sink before transfer_body moves the bytes. The digest comes from a
 * PrefixHasher that followed the writes when the partial file could be opened for reading, or else
 * from hashing the whole file afterwards. Size and expected digest are checked before the file is
 * moved to a free name.
 */
#include "engine/download.h"

#include <algorithm>

#include "base/utf8.h"
#include "engine/finish.h"
#include "engine/probe.h"
#include "engine/range_transfer.h"
#include "engine/retry.h"

namespace quillo::engine {
namespace {

// Accepts only '0'-'9' and 'a'-'f'; upper-case letters have already been lowered by the caller, so
// 'A' arrives here as 'a'.
bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Replaces invalid UTF-8, trims white space, lowers A-Z, then demands exactly 64 lower-hex
// characters. For example, " ABCD…(64 hex) \n" becomes "abcd…", while 63 characters or a 'g' give
// nullopt, which check_download_job turns into InvalidExpectedHash.
std::optional<std::string> normalized_sha256(std::string_view text) {
    std::string value(base::trim_white_space(base::utf8_lossy(text)));
    // Only ASCII letters are lowered; any other byte stays as it is and then fails the hex check.
    std::ranges::transform(value, value.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (value.size() != 64 || !std::ranges::all_of(value, is_lower_hex)) {
        return std::nullopt;
    }
    return value;
}

// attempts counts failed probes. With max_attempts 5, failures 1 to 4 sleep and retry and the
// fifth is returned as is. Because the count is tested only after a failure, at least one probe is
// sent even when max_attempts is 0.
std::expected<ProbeResult, DownloadError> probe_with_retries(
    const Engine& engine, const CheckedJob& job, const runtime::CancellationToken& cancel,
    const base::Clock& clock, TransferProgress& progress) {
    const EngineConfig& config = engine.config;
    std::uint32_t attempts = 0;
    for (;;) {
        if (cancel.is_cancelled()) {
            return std::unexpected(DownloadError::Canceled{});
        }
        auto probed = probe_remote(engine, job.url, job.headers, cancel.token());
        if (probed) {
            return probed;
        }
        // Checked again after a failure, so that a probe stopped by the cancel token reports
        // Canceled rather than the error that the stopped request produced.
        if (cancel.is_cancelled()) {
            return std::unexpected(DownloadError::Canceled{});
        }
        ++attempts;
        if (!is_retryable(probed.error()) || attempts >= config.max_attempts) {
            return std::unexpected(probed.error());
        }
        // Gets the attempt number and the failing error. A wait that does not complete ends the
        // loop with the wait's own error.
        auto waited = sleep_before_retry(config.retry_base, config.retry_max, attempts,
                                         probed.error(), cancel.token(), clock, &progress);
        if (!waited) {
            return std::unexpected(waited.error());
        }
    }
}

// Switches the probe to HTTP/3 when one short request over it is answered as the probe was.
void try_http3(const Engine& engine, ProbeResult& probe,
               const std::optional<store::SecretRecord>& browser_headers) {
    // Needs all three: an HTTP/3 client on the engine, an h3 alternative advertised by the probe,
    // and an https final URL; otherwise the probe keeps its client.
    if (!engine.h3_client || !probe.alt_svc_h3 || probe.final_url.scheme() != "https") {
        return;
    }
    // A single-byte range against the probe's final URL, bounded by HTTP3_PROBE_TIMEOUT.
    const net::HttpRequest request =
        make_request(probe.final_url, browser_headers, "bytes=0-0", HTTP3_PROBE_TIMEOUT);
    // An empty stop_token: nothing can cancel the trial, so only the timeout bounds it.
    auto response = engine.h3_client->send(request, std::stop_token{});
    if (!response) {
        return;
    }
    const int status = response->status();
    // A server that accepted ranges must answer 206 here; any other only needs a 2xx. For example,
    // a ranged server answering 200 over HTTP/3 keeps the original client.
    const bool answered = probe.accepts_ranges ? status == 206 : (status >= 200 && status < 300);
    if (!answered) {
        return;
    }
    probe.client = engine.h3_client;
    probe.http3 = true;
    probe.body.reset();
}

}  // namespace

// Lossy UTF-8 conversion comes first, so trimming and parsing always work on valid text.
std::expected<net::Url, net::UrlError> parse_job_url(std::string_view link) {
    const std::string text = base::utf8_lossy(link);
    return net::Url::parse(base::trim_white_space(text));
}

std::expected<CheckedJob, DownloadError> check_download_job(const DownloadJob& job,
                                                            const EngineConfig& config,
                                                            platform::FileSystem& fs) {
    auto url = parse_job_url(job.url);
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
    // The limit is at least 1, so a max_connections of 0 still allows one connection. For example,
    // with max_connections 16, a max_workers of 40 becomes 16 and 0 becomes 1.
    const std::uint64_t limit = std::max<std::uint64_t>(config.max_connections, 1);
    const std::uint64_t workers =
        std::clamp<std::uint64_t>(job.max_workers.value_or(config.max_connections), 1, limit);
    LinkRequest request = take_link_credential(*url, job.browser_headers);
    return CheckedJob{std::move(request.url), std::move(expected), workers,
                      job.adaptive.value_or(config.adaptive), std::move(request.headers)};
}

std::expected<DownloadOutcome, DownloadError> run_download(
    std::shared_ptr<const Engine> engine, DownloadJob job, std::shared_ptr<DownloadSink> sink,
    std::shared_ptr<TransferProgress> progress, runtime::CancellationToken cancel,
    const RunEnvironment& env) {
    platform::FileSystem& fs = *env.fs;
    const EngineConfig& config = engine->config;
    auto checked = check_download_job(job, config, fs);
    if (!checked) {
        return std::unexpected(checked.error());
    }

    // Probing fails the run only after its own retries; whole-run retries are left to the caller.
    auto probed = probe_with_retries(*engine, *checked, cancel, *env.clock, *progress);
    if (!probed) {
        return std::unexpected(probed.error());
    }
    ProbeResult probe = *std::move(probed);
    // Uses the checked headers, which may carry the link's credential. A failed trial changes
    // nothing and is not reported.
    try_http3(*engine, probe, checked->headers);
    // Tells observers whether the transfer runs over HTTP/3.
    progress->http3.store(probe.http3, std::memory_order_relaxed);

    // A saved plan is checked against this run's fresh probe; a new plan uses the checked worker
    // count and mode.
    auto planned = job.saved_plan
                       ? check_resume(*std::move(job.saved_plan), probe, fs)
                       : prepare_download(config,
                                          PlanRequest{.dest_dir = job.dest_dir,
                                                      .requested_name = job.requested_name,
                                                      .workers = checked->workers,
                                                      .adaptive = checked->adaptive},
                                          probe, fs, *env.clock);
    if (!planned) {
        return std::unexpected(planned.error());
    }
    DownloadPlan plan = *std::move(planned);
    // The plan is stored before any byte moves, and a failure to store it ends the run.
    if (auto saved = sink->persist_plan(plan); !saved) {
        return std::unexpected(saved.error());
    }
    if (plan.total_bytes) {
        progress->total.store(*plan.total_bytes, std::memory_order_relaxed);
    }
    // Starts the counter at the bytes the plan already holds, so a resumed download does not count
    // from zero.
    progress->received.store(durable_bytes(plan), std::memory_order_relaxed);

    // The digest follows the file while it is written, so that little is left to hash at the
    // end. Without a reader for that, the whole file is hashed afterwards.
    std::shared_ptr<PrefixHasher> hasher;
    // Either step failing leaves hasher null, and the whole file is hashed after the transfer.
    if (auto reader = fs.open_read(plan.partial_path)) {
        if (auto started = PrefixHasher::start(std::move(*reader))) {
            hasher = std::move(*started);
        }
    }
    TransferJob transfer{
        .workers = checked->workers,
        .bandwidth = job.bandwidth,
        .browser_headers = checked->headers,
        .engine = engine,
        .sink = sink,
        .progress = progress,
        .cancel = cancel,
        .adaptive = checked->adaptive,
        .clock = env.clock,
        .hasher = hasher,
        .fs = &fs,
    };
    if (auto moved = transfer_body(transfer, plan, probe); !moved) {
        return std::unexpected(moved.error());
    }
    // The plan's file is released before hashing and before the move to the final name.
    plan.file.reset();

    // The run has a thread of its own, so hashing here holds up no shared worker.
    auto digest = hasher ? hasher->finish() : hash_file(plan.partial_path, fs);
    hasher.reset();
    if (!digest) {
        return std::unexpected(digest.error());
    }
    // A known total that differs from the hashed size is Truncated, with missing clamped at 0. For
    // example, total 1000 and 900 hashed give missing 100; 1100 hashed give missing 0.
    if (auto total = progress->known_total(); total && *total != digest->bytes) {
        return std::unexpected(
            DownloadError::Truncated{*total > digest->bytes ? *total - digest->bytes : 0});
    }
    // The expected digest was lowered by normalized_sha256, so a plain string comparison is
    // enough.
    if (checked->expected_sha256 && *checked->expected_sha256 != digest->sha256) {
        return std::unexpected(DownloadError::HashMismatch{*checked->expected_sha256,
                                                           digest->sha256, plan.partial_path});
    }
    auto final_path = move_to_free_name(plan.partial_path, job.dest_dir, plan.name, *sink, fs);
    if (!final_path) {
        return std::unexpected(final_path.error());
    }
    write_zone_identifier(*final_path, checked->url, fs);
    return DownloadOutcome{*final_path, digest->sha256};
}

}  // namespace quillo::engine
