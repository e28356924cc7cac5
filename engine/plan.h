#pragma once
// The plan of one run of a download: the name the file will get, the partial file beside it,
// the size, the strong ETag that guards a later resume, and the byte ranges to fetch.
//
// A plan is the unit of durability. The store keeps its fields and segments; the writer thread
// advances each segment's durable_offset at its checkpoints, and a later run resumes every
// segment there, but only after check_resume has found the server's file and the partial file
// on disk to be what the saved plan describes.
//
// Invariants of a plan that prepare_download or check_resume hand out:
// - segments is empty when the size is unknown or 0, or the server does not honour ranges (the
//   file then comes as one stream);
// - otherwise the segments, ordered by start, are contiguous from 0, the last ends at
//   total_bytes, none is empty, and start <= durable_offset <= end_exclusive holds for each.
//
// Both operations run on the download's own task; the partial-name token counter is the only
// state they share, an atomic of the whole process.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/config.h"
#include "engine/error.h"
#include "engine/probe.h"
#include "engine/ranges.h"
#include "platform/file.h"
#include "store/saved_plan.h"
#include "store/segment.h"

namespace quillo::engine {

// What the store gives back of a plan that an earlier run saved.
using SavedPlan = store::SavedPlan;

struct DownloadPlan {
    std::optional<std::uint64_t> total_bytes = std::nullopt;
    std::string final_url;  // serialized, after redirects
    std::string name;       // cleaned; the final name before numbering
    std::filesystem::path partial_path;
    std::vector<store::Segment> segments;
    std::optional<std::string> strong_etag = std::nullopt;
    // The open partial file, read and write. The driver closes it after the transfer.
    std::unique_ptr<platform::File> file;
};

// Ends every partial file's name; the manager deletes only files whose names end so.
inline constexpr std::string_view partial_suffix = ".quillo-part";

// "<name>.<token>.quillo-part". The token is the wall-clock time in nanoseconds, the process id
// and a process-wide counter, in lower-case hexadecimal without leading zeros, so two plans of
// one process never share a partial file, even within one clock tick.
[[nodiscard]] std::string partial_file_name(std::string_view name, const base::Clock& clock);

// What prepare_download needs of the job.
struct PlanRequest {
    std::filesystem::path dest_dir = {};                       // used as given
    std::optional<std::string> requested_name = std::nullopt;  // the user's choice, if any
    std::uint64_t workers = 1;  // connections allowed, already clamped to 1..max_connections
    bool adaptive = false;
};

// A fresh plan with a newly created, empty partial file in dest_dir. Io when the file cannot be
// created; nothing is left behind then.
[[nodiscard]] std::expected<DownloadPlan, DownloadError> prepare_download(
    const EngineConfig& config, const PlanRequest& request, const ProbeResult& probe,
    platform::FileSystem& fs, const base::Clock& clock);

// The saved plan, with this run's final URL and its partial file opened, when the server still
// has the same file (same strong ETag and size) and the saved progress and the partial file are
// whole. Otherwise ResumeUnavailable or RepresentationChanged with the reason, or Io; no check
// changes the partial file.
[[nodiscard]] std::expected<DownloadPlan, DownloadError> check_resume(SavedPlan saved,
                                                                      const ProbeResult& probe,
                                                                      platform::FileSystem& fs);

// n ranges of (nearly) equal size covering [0, total); empty ones are left out.
[[nodiscard]] std::vector<store::Segment> even_segment_bounds(std::uint64_t total, std::uint64_t n);

// Bytes known to be on disk: the sum of durable_offset - start (the list form is in ranges.h).
[[nodiscard]] std::uint64_t durable_bytes(const DownloadPlan& plan);

// The highest durable_offset among segments that hold durable data.
[[nodiscard]] std::optional<std::uint64_t> max_durable_end(
    const std::vector<store::Segment>& segments);

}  // namespace quillo::engine
