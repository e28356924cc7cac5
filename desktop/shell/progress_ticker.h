#pragma once
// The page's view of running downloads: every 250 ms the live counters of each running
// download, with a smoothed speed, go out as one "download_progress" event. The manager does
// not send progress; the ticker samples it.
//
// SAMPLING. Only the downloads in running_map are looked at, ordered as the download list is
// (newest first, then by id), so a history of thousands of finished downloads costs nothing
// per tick: each tick reads one row per running download, not the whole table.
//
// SPEED. An exponential moving average with weight 0.12 on the newest rate. A download seen
// for the first time (or again after it stopped) starts at 0; a received count that went
// backwards (a restart from zero) adds nothing rather than a negative rate. A download that
// waits before trying again, or has received nothing for `stalled_after`, has a speed of 0,
// not the fading tail of what it had: the average starts again from 0 when bytes come.
//
// THREADS. The ticker runs on the shell's timer thread; its first tick starts the manager's
// queue and then calls the first-pass hook (the state listener's start). A tick that comes
// late is not repeated. The destructor cancels its timer and waits for a running tick.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "core/manager.h"
#include "core/manager_error.h"
#include "core/queue.h"
#include "desktop/app/events.h"
#include "desktop/app/json.h"
#include "runtime/timer.h"

namespace quillo::desktop::shell {

inline constexpr std::string_view event_download_progress = "download_progress";
inline constexpr std::chrono::milliseconds progress_period{250};
inline constexpr double speed_weight = 0.12;
// Longer than the pause between two pieces of even a slow download (the engine hands on 64 KiB
// at a time: 5 s at 13 KB/s).
inline constexpr std::chrono::seconds stalled_after{5};

struct RunningSample {
    base::Uuid id;
    core::ProgressSnapshot progress;
};

// The running downloads with their counters, newest first as list_jobs orders them. A store
// error skips the sampling; a download that stopped meanwhile is left out.
[[nodiscard]] std::expected<std::vector<RunningSample>, core::ManagerError> sample_running(
    core::DownloadManager& manager);

// The ticker's memory of the last sampling: per download the received count, the instant and
// the smoothed speed. Not thread-safe: one ticker owns it.
class SpeedSamples {
  public:
    // The payload {items, totalSpeed, active} of a sampling taken at `now`; afterwards the
    // memory holds exactly these downloads.
    [[nodiscard]] Json sample(const std::vector<RunningSample>& running,
                              base::Clock::SteadyTime now);
    [[nodiscard]] std::size_t size() const { return samples_.size(); }

  private:
    struct Last {
        std::uint64_t received = 0;
        base::Clock::SteadyTime at{};
        double speed = 0.0;
        base::Clock::SteadyTime grew_at{};  // when received last grew (or was first seen)
    };
    std::map<base::Uuid, Last> samples_;
};

class ProgressTicker {
  public:
    // `events` and `timers` must outlive the ticker; the samples are timed by the timers'
    // clock. `on_first_pass` runs once, on the first tick, after the queue was started.
    ProgressTicker(std::shared_ptr<core::DownloadManager> manager, EventSink& events,
                   runtime::TimerService& timers, std::function<void()> on_first_pass);
    ~ProgressTicker();
    ProgressTicker(const ProgressTicker&) = delete;
    ProgressTicker& operator=(const ProgressTicker&) = delete;

    // Starts ticking: the first tick at once, then every 250 ms. Later calls do nothing.
    void start();
    // One pass, as a tick runs it (for the benchmark and the tests).
    void tick();
    [[nodiscard]] std::uint64_t ticks() const { return ticks_.load(); }

  private:
    const std::shared_ptr<core::DownloadManager> manager_;
    EventSink& events_;
    const base::Clock& clock_;
    std::function<void()> on_first_pass_;
    bool first_pass_done_ = false;
    SpeedSamples samples_;
    std::atomic<std::uint64_t> ticks_{0};
    std::mutex tick_mutex_;
    std::atomic<bool> started_{false};
    runtime::TimerService& timers_;
    runtime::TimerService::Timer timer_;
};

}  // namespace quillo::desktop::shell
