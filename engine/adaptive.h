#pragma once
// The adaptive connection count of one ranged transfer.
//
// MODEL: the controller doubles the number of range workers as long as each doubling raises
// the measured throughput by at least 10 %. One round: wait a third of a period after the last
// change (new connections need to start), take a sample, wait a full period, compute the rate.
// A doubling that did not pay off is undone and adaptation ends for good. It also ends when the
// server throttles (429/503), the maximum is reached, too little work is left for more
// connections to help, or nothing can be split. While the bandwidth limiter rather than the
// network holds the download back (more than a fifth of the window spent waiting for
// bandwidth) the rate says nothing about the network, so the round starts over.
//
// AdaptiveWorkers is a plain state record fed with the time and the transfer's counters; it
// owns no thread. Only the transfer's loop calls it, never concurrently.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/ranges.h"

namespace quillo::engine {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the controller reads at a step.
struct AdaptiveReading {
    std::uint64_t received = 0;         // bytes taken by all workers of the transfer
    std::chrono::nanoseconds waited{};  // total bandwidth wait of the download so far
    bool server_throttled = false;
    std::uint64_t remaining_at_start = 0;
};

// What a step asks of the transfer.
struct AdaptiveAction {
    std::optional<std::uint64_t> revert_limit;  // set worker_limit to this
    std::uint64_t grow_by = 0;                  // try to add this many workers, then grown()
};

class AdaptiveWorkers {
  public:
    // `enabled` is the transfer's adaptive switch; the controller also stays off when `start`
    // already reaches `max`.
    AdaptiveWorkers(std::uint64_t start, std::uint64_t max, bool enabled,
                    std::chrono::nanoseconds period, std::uint64_t min_segment, SteadyTime now);

    // One step; see the model above.
    AdaptiveAction evaluate(SteadyTime now, const AdaptiveReading& reading);
    // Completes a doubling that evaluate() asked for with how many workers were really added.
    void grown(SteadyTime now, std::uint64_t added);

    bool enabled() const { return enabled_; }
    std::uint64_t current() const { return current_; }
    std::uint64_t previous() const { return previous_; }
    bool ramped() const { return ramped_; }
    std::uint64_t min_segment() const { return min_segment_; }
    // How often the transfer should call in: max(period / 6, 10 ms).
    std::chrono::nanoseconds tick_interval() const;

  private:
    struct Sample {
        SteadyTime at;
        std::uint64_t received = 0;
        std::chrono::nanoseconds waited{};
    };
    AdaptiveAction stop();

    bool ramped_ = false;
    double baseline_ = 0.0;
    double pending_rate_ = 0.0;  // the rate measured by the evaluate() that asked to grow
    SteadyTime last_step_;
    std::chrono::nanoseconds period_;
    std::optional<Sample> sample_;
    std::uint64_t current_;
    std::uint64_t previous_;
    std::uint64_t max_;
    std::uint64_t min_segment_;
    bool enabled_;
};

// One step of the controller against the transfer's scheduler. Returns the assignments of the
// workers it added (already counted as active); the caller spawns one worker for each.
std::vector<RangeAssignment> adapt_workers(AdaptiveWorkers& state, RangeScheduler& scheduler,
                                           std::uint64_t remaining_at_start,
                                           std::chrono::nanoseconds waited, SteadyTime now);

}  // namespace quillo::engine
