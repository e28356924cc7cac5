/*
 * Runs the doubling controller for a ranged transfer's worker count and applies its decisions to a
 * RangeScheduler. adapt_workers reads the scheduler's counters, asks evaluate for an action,
 * applies a revert or adds up to grow_by workers, then reports the real count through grown. A
 * grow request parks its measured rate in pending_rate_, which grown turns into the baseline the
 * next round must beat by 10 %.
 */
#include "engine/adaptive.h"

#include <algorithm>

namespace quillo::engine {

AdaptiveWorkers::AdaptiveWorkers(std::uint64_t start, std::uint64_t max, bool enabled,
                                 std::chrono::nanoseconds period, std::uint64_t min_segment,
                                 SteadyTime now)
    : last_step_(now),
      period_(period),
      current_(start),
      previous_(start),
      max_(max),
      min_segment_(std::max<std::uint64_t>(min_segment, 1)),
      enabled_(enabled && start < max) {}

std::chrono::nanoseconds AdaptiveWorkers::tick_interval() const {
    // Example: a 3 s period gives 500 ms; a 30 ms period gives 5 ms, raised to the 10 ms floor.
    return std::max<std::chrono::nanoseconds>(period_ / 6, std::chrono::milliseconds(10));
}

AdaptiveAction AdaptiveWorkers::stop() {
    enabled_ = false;
    return {};
}

AdaptiveAction AdaptiveWorkers::evaluate(SteadyTime now, const AdaptiveReading& reading) {
    if (!enabled_ || now - last_step_ < period_ / 3) {
        return {};
    }
    if (!sample_) {
        sample_ = Sample{now, reading.received, reading.waited};
        return {};
    }
    const auto window = now - sample_->at;
    if (window < period_) {
        return {};
    }
    const double seconds = std::chrono::duration<double>(window).count();
    // A received count below the sample's gives a gain of 0 instead of wrapping around.
    const std::uint64_t gained =
        reading.received > sample_->received ? reading.received - sample_->received : 0;
    const double rate = static_cast<double>(gained) / seconds;

    // Undo first: a doubling that did not pay off is reverted even when adaptation would end
    // anyway.
    if (ramped_ && rate < baseline_ * 1.1) {
        // Example: a baseline of 10 MB/s needs at least 11 MB/s after the doubling; 10.5 MB/s
        // restores previous_ and hands it to the scheduler as the new limit.
        current_ = previous_;
        AdaptiveAction action = stop();
        action.revert_limit = previous_;
        return action;
    }
    if (reading.server_throttled || current_ >= max_) {
        return stop();
    }
    const auto waited = reading.waited - sample_->waited;
    // With a 3 s window, more than 600 ms of bandwidth waiting drops the sample and clears
    // ramped_, so no revert is judged on that rate.
    if (waited > window / 5) {
        ramped_ = false;
        sample_.reset();
        last_step_ = now;
        return {};
    }
    const std::uint64_t remaining = reading.remaining_at_start > reading.received
                                        ? reading.remaining_at_start - reading.received
                                        : 0;
    if (remaining / 2 < min_segment_) {
        return stop();
    }
    // Less than two periods of work left at the current rate: more connections cannot help.
    const double period_seconds = std::chrono::duration<double>(period_).count();
    // The rate is floored at 1 byte/s against division by zero; with a 3 s period, 20 MB left at 5
    // MB/s is 4 s of work, under 6 s, so adaptation ends.
    if (2.0 * period_seconds > static_cast<double>(remaining) / std::max(rate, 1.0)) {
        return stop();
    }
    pending_rate_ = rate;
    AdaptiveAction action;
    action.grow_by = std::min(current_ * 2, max_) - current_;
    return action;
}

void AdaptiveWorkers::grown(SteadyTime now, std::uint64_t added) {
    if (added == 0) {
        stop();
        return;
    }
    // Partial growth counts: current 4 with 3 added becomes 7 with previous 4.
    previous_ = current_;
    current_ += added;
    ramped_ = true;
    baseline_ = pending_rate_;
    last_step_ = now;
    sample_.reset();
}

std::vector<RangeAssignment> adapt_workers(AdaptiveWorkers& state, RangeScheduler& scheduler,
                                           std::uint64_t remaining_at_start,
                                           std::chrono::nanoseconds waited, SteadyTime now) {
    const AdaptiveReading reading{scheduler.transfer_received(), waited,
                                  scheduler.server_throttled(), remaining_at_start};
    const AdaptiveAction action = state.evaluate(now, reading);
    if (action.revert_limit) {
        scheduler.set_worker_limit(*action.revert_limit);
    }
    std::vector<RangeAssignment> added;
    if (action.grow_by == 0) {
        return added;
    }
    for (std::uint64_t i = 0; i < action.grow_by; ++i) {
        auto assignment = scheduler.add_worker(state.min_segment());
        if (!assignment) {
            break;
        }
        added.push_back(*assignment);
    }
    // grown runs even when nothing was added, which turns the controller off.
    state.grown(now, added.size());
    if (!added.empty()) {
        scheduler.set_worker_limit(state.current());
        scheduler.publish_workers();
    }
    return added;
}

}  // namespace quillo::engine
