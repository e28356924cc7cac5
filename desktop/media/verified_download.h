#pragma once
// The downloads of a tool installation: a publisher's checksum list, and a tool file that the
// engine checks against the digest found in that list. They run through the installation's
// own engine, not the manager's, so nothing of them is stored, listed, queued or limited.
//
// THREADS. Both calls block their caller until the download has ended. A tool download runs
// the engine on a thread of its own while the caller samples its progress every 300 ms and
// hands each sample to the callback, on the caller's thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "desktop/app/json.h"
#include "engine/http.h"

namespace quillo::desktop::media {

inline constexpr std::chrono::milliseconds progress_sample_period{300};

// One progress sample of an installation; "done" and "error" end it.
struct InstallProgress {
    std::string stage;  // "yt-dlp", "ffmpeg", "done" or "error"
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;  // none while the size is unknown
    std::optional<std::string> message;  // the failure text of "error"
    friend bool operator==(const InstallProgress&, const InstallProgress&) = default;
};

// {stage, received, total, message}: numbers as JSON numbers, absent values as null.
Json to_json(const InstallProgress& progress);

using ProgressCallback = std::function<void(const InstallProgress&)>;

// What the downloads of one installation run on.
struct InstallEngine {
    std::shared_ptr<const engine::Engine> engine;
    // Steady time of the progress samples.
    const base::Clock* clock = &base::system_clock();
    // Ends a running download as canceled.
    std::stop_token stop = {};
};

// Downloads the list into `step_folder` (created with its parents) and returns its text. Any
// engine error reads "could not reach the download server: " and the engine's text; a list
// that cannot be read, or is not UTF-8, the reading error. The file stays.
[[nodiscard]] std::expected<std::string, std::string> fetch_checksum_list(
    const InstallEngine& install, std::string_view link, const std::filesystem::path& step_folder);

// Downloads the tool into `step_folder` with `sha256` as its expected digest and returns the
// finished file's path, without the origin mark the engine gave it. Samples {stage, received,
// total} 300 ms after the start and 300 ms after each sample was handled, until the download
// ends; a quicker download sends none. A different digest fails with the stage and " failed
// its safety check (checksum mismatch); try again later" (the data stays as a partial file);
// any other error with the stage, " download failed: " and the engine's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> download_verified_tool(
    const InstallEngine& install, std::string_view link, const std::filesystem::path& step_folder,
    std::string_view sha256, std::string_view stage, const ProgressCallback& on_progress);

}  // namespace quillo::desktop::media
