/*
 * Builds the plan for one run of a download. prepare_download picks and cleans the name, creates a
 * fresh partial file and syncs its folder, then splits the size into even segments only when the
 * probe proved that resuming is safe. check_resume instead checks a saved plan against this run's
 * probe and against the partial file on disk, then reopens that file. partial_file_name keeps
 * names unique with a clock reading, the process id and a process-wide atomic counter, which is
 * the only state calls share. segment_count chooses how many ranges to use, and
 * even_segment_bounds cuts them.
 */
#include "engine/plan.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "engine/file_names.h"
#include "engine/finish.h"

namespace quillo::engine {
namespace {

// The longest token: 64-bit time, 32-bit process id and 64-bit counter in hexadecimal.
constexpr std::size_t max_token_chars = 16 + 8 + 16;
// The final name, its partial suffix and a device name's "_" fit in one Linux file name.
static_assert(max_name_bytes + 1 + 1 + max_token_chars + partial_suffix.size() <= 255);

// fetch_add hands every caller a distinct value, even across threads, so two names built within
// the same nanosecond still differ in their last hex field.
std::atomic<std::uint64_t> plan_counter{0};

void append_hex(std::string& out, std::uint64_t value) {
    // 17 bytes fit the 16 hex digits of the largest 64-bit value plus snprintf's terminating NUL,
    // so output is never cut and n is the digit count, e.g. 255 gives "ff".
    char buffer[17];
    const int n =
        std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
    out.append(buffer, static_cast<std::size_t>(n));
}

std::unexpected<DownloadError> resume_unavailable(const char* reason) {
    return std::unexpected<DownloadError>(DownloadError::ResumeUnavailable{reason});
}

// In adaptive mode a file below adaptive_start_min_size gets one segment, else min(workers,
// adaptive_start_connections), at least 1. Otherwise a file below split_min_size gets one segment,
// else workers capped so no segment is under min_segment bytes: total 10 MiB with min_segment 4
// MiB and 8 workers gives 10/4 = 2.
std::uint64_t segment_count(const EngineConfig& config, const PlanRequest& request,
                            std::uint64_t total) {
    if (request.adaptive) {
        if (total < config.adaptive_start_min_size) {
            return 1;
        }
        return std::max<std::uint64_t>(
            1, std::min(request.workers, config.adaptive_start_connections));
    }
    if (total < config.split_min_size) {
        return 1;
    }
    // A configured 0 is read as 1 so the division below cannot divide by zero.
    const std::uint64_t min_segment = config.min_segment == 0 ? 1 : config.min_segment;
    return std::max<std::uint64_t>(1, std::min(request.workers, total / min_segment));
}

}  // namespace

std::string partial_file_name(std::string_view name, const base::Clock& clock) {
    std::string out(name);
    out += '.';
    // A clock set before 1970 counts as time 0, whatever the clock itself reports.
    const std::int64_t now_ns = clock.now_unix_ns();
    // The three hex fields are appended with no separator, each without leading zeros.
    append_hex(out, now_ns < 0 ? 0 : static_cast<std::uint64_t>(now_ns));
    append_hex(out, static_cast<std::uint32_t>(::getpid()));
    append_hex(out, plan_counter.fetch_add(1));
    out += partial_suffix;
    return out;
}

std::expected<DownloadPlan, DownloadError> prepare_download(const EngineConfig& config,
                                                            const PlanRequest& request,
                                                            const ProbeResult& probe,
                                                            platform::FileSystem& fs,
                                                            const base::Clock& clock) {
    DownloadPlan plan;
    // A name the user asked for wins over the server's suggestion, and "download" is used when
    // neither exists; all three go through clean_file_name.
    plan.name = clean_file_name(request.requested_name ? *request.requested_name
                                : probe.suggested_name ? *probe.suggested_name
                                                       : std::string("download"));
    plan.partial_path = request.dest_dir / partial_file_name(plan.name, clock);

    auto file = fs.create_new(plan.partial_path);
    if (!file) {
        return std::unexpected(io_error(file.error()));
    }
    // The plan saved next names this file: its name must survive a power loss first, or a
    // later run would find a saved plan without its partial file.
    if (auto synced = fs.sync_folder(request.dest_dir); !synced) {
        // The handle is dropped before the file is removed. A failed remove is ignored, because
        // the sync error is the one reported.
        file->reset();
        (void)fs.remove(plan.partial_path);
        return std::unexpected(folder_sync_error(synced.error()));
    }
    plan.file = std::move(*file);

    // Bytes of two answers make one file only when the server names the file in a way that
    // shows a change between them: a strong ETag, or a date compared on every answer. Without
    // either the download is one answer, started again from its first byte after a break.
    const bool comparable = probe.strong_etag || probe.last_modified;
    // segments stays empty, meaning a single stream, unless all of these hold: the size is known
    // and nonzero, the 0-0 probe proved range support, and there is a strong ETag or a strong
    // Last-Modified. strong_etag and total_bytes are still copied into the plan either way.
    if (probe.total && *probe.total != 0 && probe.accepts_ranges && comparable) {
        plan.segments =
            even_segment_bounds(*probe.total, segment_count(config, request, *probe.total));
    }
    plan.final_url = probe.final_url.str();
    plan.strong_etag = probe.strong_etag;
    plan.total_bytes = probe.total;
    return plan;
}

std::expected<DownloadPlan, DownloadError> check_resume(SavedPlan saved, const ProbeResult& probe,
                                                        platform::FileSystem& fs) {
    // Resume needs a saved strong ETag, a size and at least one segment. A plan protected only by
    // Last-Modified is never resumed.
    if (!saved.strong_etag || !saved.total_bytes || saved.segments.empty()) {
        return resume_unavailable("the server did not offer safe resume for this file");
    }
    // A missing or different ETag or size on this run's probe means the server's file may have
    // changed, so the partial bytes cannot be joined to new ones.
    if (!probe.strong_etag || *probe.strong_etag != *saved.strong_etag || !probe.total ||
        *probe.total != *saved.total_bytes) {
        return std::unexpected<DownloadError>(DownloadError::RepresentationChanged{
            "the file on the server is different from the partly downloaded one"});
    }

    // The segments are sorted by start before the loop checks that they run contiguously from 0.
    // For example [0,50) and [50,100) reach 100, but [0,50) then [60,100) fails at 60 != 50. Each
    // durable_offset must also lie inside its own segment.
    std::stable_sort(
        saved.segments.begin(), saved.segments.end(),
        [](const store::Segment& a, const store::Segment& b) { return a.start < b.start; });
    std::uint64_t expected = 0;
    for (const store::Segment& s : saved.segments) {
        if (s.start != expected || s.durable_offset < s.start ||
            s.durable_offset > s.end_exclusive) {
            return resume_unavailable("saved progress is inconsistent");
        }
        expected = s.end_exclusive;
    }
    // The last segment must end exactly at the saved size, so no tail of the file is left
    // uncovered.
    if (expected != *saved.total_bytes) {
        return resume_unavailable("saved progress does not cover the file");
    }

    auto file = fs.open_existing(saved.partial_path);
    if (!file) {
        // A missing partial file means resume is unavailable, not an I/O fault; any other open
        // error is reported as Io.
        if (file.error().kind == platform::IoErrorKind::NotFound) {
            return resume_unavailable("the partial file is missing");
        }
        return std::unexpected(io_error(file.error()));
    }
    const auto length = (*file)->length();
    if (!length) {
        return std::unexpected(io_error(length.error()));
    }
    // The file must be at least as long as the furthest durable byte. With durable offsets 30 and
    // 80 it needs length 80 or more. When no segment has progressed, any length passes.
    const auto durable_end = max_durable_end(saved.segments);
    if (durable_end && *durable_end > *length) {
        return resume_unavailable("the partial file is shorter than the saved progress");
    }

    DownloadPlan plan;
    plan.total_bytes = saved.total_bytes;
    // The URL comes from this run's probe, because redirects may lead somewhere else now.
    // Everything else comes from the saved plan.
    plan.final_url = probe.final_url.str();
    plan.name = std::move(saved.name);
    plan.partial_path = std::move(saved.partial_path);
    plan.segments = std::move(saved.segments);
    plan.strong_etag = std::move(saved.strong_etag);
    plan.file = std::move(*file);
    return plan;
}

// Boundaries are floor(total*i/n). The product is computed in 128 bits, so total*i cannot
// overflow. total 10 with n 3 gives [0,3), [3,6), [6,10). When n exceeds total, empty pieces are
// dropped: total 2 with n 3 gives [0,1), [1,2). Each segment starts with durable_offset at start,
// because nothing has been written yet. n 0 yields no segments.
std::vector<store::Segment> even_segment_bounds(std::uint64_t total, std::uint64_t n) {
    std::vector<store::Segment> segments;
    if (n == 0) {
        return segments;
    }
    using Wide = unsigned __int128;
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto start = static_cast<std::uint64_t>(Wide{total} * i / n);
        const auto end = static_cast<std::uint64_t>(Wide{total} * (i + 1) / n);
        if (start < end) {
            segments.push_back(store::Segment{start, end, start});
        }
    }
    return segments;
}

std::uint64_t durable_bytes(const DownloadPlan& plan) {
    return durable_bytes(plan.segments);
}

std::optional<std::uint64_t> max_durable_end(const std::vector<store::Segment>& segments) {
    std::optional<std::uint64_t> highest;
    for (const store::Segment& s : segments) {
        // Only segments with durable_offset past their start count, so the result is nullopt when
        // no segment has written anything.
        if (s.durable_offset > s.start && (!highest || s.durable_offset > *highest)) {
            highest = s.durable_offset;
        }
    }
    return highest;
}

}  // namespace quillo::engine
