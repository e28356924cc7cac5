#pragma once
// Keeping yt-dlp current: about once a day, and only while no video download runs, the tool's
// own updater ("yt-dlp -U") replaces the installed program. It works silently; its one lasting
// trace is the setting media_last_update, the wall time (Unix seconds) of the check that led
// to the last successful update. FFmpeg is not updated here.
//
// A run holds the install lock of Media, so an update and an installation never overlap: each
// waits for the other. A run is bounded by self_update_time_limit: a hung updater would
// otherwise hold the lock, and with it every installation, for ever. Past the limit the
// updater and everything it started (its process group) are killed.
//
// THREADS. ToolSelfUpdate owns one thread that runs the checks; its destructor (or stop())
// ends a wait or a running updater at once and joins the thread. check_once may be called on
// any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "core/manager.h"
#include "desktop/media/media.h"

namespace quillo::desktop::media {

inline constexpr std::chrono::seconds self_update_first_delay{60};
// Between the end of one check and the start of the next.
inline constexpr std::chrono::seconds self_update_check_period{3600};
// An update is due this many seconds after the last successful one.
inline constexpr std::uint64_t self_update_min_age_seconds = 86400;
inline constexpr std::chrono::minutes self_update_time_limit{10};
inline constexpr std::string_view last_update_setting = "media_last_update";

enum class UpdateCheck : std::uint8_t {
    Busy,          // a video download is running
    NotInstalled,  // the tools are not both installed
    TooEarly,      // the last update is less than a day old
    Updated,       // the updater ran and succeeded; the setting holds the check's time
    Failed,        // the updater could not start, failed, or passed the time limit
    Stopped,       // stop was requested while waiting for the lock or the updater
};

// One check. Busy when any download with a media format is running (a failed listing counts
// as idle); then the tools must be installed and the last update (the setting; 0 when absent
// or not a decimal number) at least a day before the wall clock's time, a stored time later
// than now counting as no time passed. Then, under the install lock, "yt-dlp -U" runs with its
// output discarded; only an exit with code 0 writes the time read before the run.
[[nodiscard]] UpdateCheck check_once(core::DownloadManager& manager, Media& media,
                                     const base::Clock& clock, std::stop_token stop);

// The task: the first check 60 seconds after the start, then one an hour after each check
// ended, until `stop`. Steady time of `clock` for the waits, its wall time for the setting.
void run_tool_self_update(std::stop_token stop, core::DownloadManager& manager, Media& media,
                          const base::Clock& clock);

class ToolSelfUpdate {
  public:
    // Starts run_tool_self_update on a thread of its own; the error text when there is none.
    // The task keeps the manager and Media alive; `clock` must outlive it.
    [[nodiscard]] static std::expected<std::unique_ptr<ToolSelfUpdate>, std::string> start(
        std::shared_ptr<core::DownloadManager> manager, std::shared_ptr<Media> media,
        const base::Clock& clock = base::system_clock());

    ToolSelfUpdate(const ToolSelfUpdate&) = delete;
    ToolSelfUpdate& operator=(const ToolSelfUpdate&) = delete;
    ~ToolSelfUpdate();

    // Ends the task and joins it; a running updater is killed. Idempotent.
    void stop();

  private:
    ToolSelfUpdate(std::shared_ptr<core::DownloadManager> manager, std::shared_ptr<Media> media)
        : manager_(std::move(manager)), media_(std::move(media)) {}

    std::shared_ptr<core::DownloadManager> manager_;
    std::shared_ptr<Media> media_;
    std::jthread thread_;
};

}  // namespace quillo::desktop::media
