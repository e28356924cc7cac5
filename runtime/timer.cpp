/*
 * Runs one-shot and repeating timers on one service thread driven by a base::Clock. after and
 * every create entries through add, which wakes the thread. run sleeps until the earliest due
 * time, then runs one due callback at a time with the mutex released. It records running_id so
 * that Timer::cancel can wait for that callback to return. Timer holds only a weak_ptr to the
 * shared State, so cancel does nothing once the service and its state are gone.
 */
#include "runtime/timer.h"

#include <cstdio>
#include <exception>

namespace quillo::runtime {

struct TimerService::State {
    explicit State(const base::Clock& c) : clock(c) {}

    struct Entry {
        SteadyTime due;
        std::chrono::nanoseconds period;  // zero: once
        std::function<void()> callback;
    };

    const base::Clock& clock;
    std::mutex mutex;
    std::condition_variable_any cv;      // the thread waits here for the next due time
    std::condition_variable_any ran_cv;  // cancel() waits here for a running callback
    // Keyed by id; ids start at 1, which leaves 0 free to mean no callback is running.
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t next_id = 1;
    std::uint64_t running_id = 0;  // the timer whose callback runs now, 0 for none
    std::thread::id thread_id;
};

TimerService::TimerService(const base::Clock& clock)
    : state_(std::make_shared<State>(clock)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

TimerService::~TimerService() {
    // The stop request wakes run through its stop_token; join then waits for any callback in
    // progress.
    thread_.request_stop();
    thread_.join();
}

const base::Clock& TimerService::clock() const { return state_->clock; }

TimerService::Timer TimerService::after(std::chrono::nanoseconds delay,
                                        std::function<void()> callback) {
    return add(deadline_after(state_->clock.steady_now(), delay), std::chrono::nanoseconds::zero(),
               std::move(callback));
}

TimerService::Timer TimerService::every(std::chrono::nanoseconds period,
                                        std::function<void()> callback, bool first_at_once) {
    // A zero period marks a one-shot entry, so a repeating timer is given at least one nanosecond.
    if (period <= std::chrono::nanoseconds::zero()) {
        period = std::chrono::nanoseconds(1);
    }
    const SteadyTime now = state_->clock.steady_now();
    // With first_at_once the entry is due now, so the thread runs it on its next pass.
    return add(first_at_once ? now : deadline_after(now, period), period, std::move(callback));
}

std::size_t TimerService::scheduled() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

TimerService::Timer TimerService::add(SteadyTime due, std::chrono::nanoseconds period,
                                      std::function<void()> callback) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        // A change in next_id is also how the sleeping run loop notices that a timer was added.
        id = state_->next_id++;
        state_->entries.emplace(id, State::Entry{due, period, std::move(callback)});
    }
    // The wake comes after the mutex is released, so run's predicate sees the new entry.
    state_->cv.notify_all();
    return Timer(state_, id);
}

void TimerService::Timer::cancel() {
    // If the service's state is already gone, there is nothing to cancel.
    const auto state = state_.lock();
    if (!state) {
        return;
    }
    std::unique_lock lock(state->mutex);
    // Erasing first keeps the timer from running again; a callback already running is not
    // interrupted.
    state->entries.erase(id_);
    // A cancel made from inside a callback runs on the service thread and would otherwise wait for
    // itself forever.
    if (std::this_thread::get_id() != state->thread_id) {
        state->ran_cv.wait(lock, [&] { return state->running_id != id_; });
    }
}

void TimerService::run(std::stop_token stop) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.thread_id = std::this_thread::get_id();
    while (!stop.stop_requested()) {
        // With no entries, next stays at max, so the loop sleeps until a timer is added or stop is
        // requested.
        SteadyTime next = SteadyTime::max();
        for (const auto& [id, entry] : s.entries) {
            next = std::min(next, entry.due);
        }
        const SteadyTime now = s.clock.steady_now();
        if (next > now) {
            // Woken early by a new timer, a cancel or stop; the loop then looks again.
            const std::size_t count = s.entries.size();
            std::uint64_t first_id = s.next_id;
            wait_until(s.clock, s.cv, lock, stop, next,
                       [&] { return s.entries.size() != count || s.next_id != first_id; });
            continue;
        }
        // Run every timer that is due, earliest first.
        auto due = s.entries.end();
        // Only a strictly earlier time replaces the pick, so ties go to the lowest id, in map
        // order.
        for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
            if (it->second.due <= now &&
                (due == s.entries.end() || it->second.due < due->second.due)) {
                due = it;
            }
        }
        const std::uint64_t id = due->first;
        std::function<void()> callback;
        // A one-shot entry is removed before its callback runs, so it can never run twice.
        if (due->second.period == std::chrono::nanoseconds::zero()) {
            callback = std::move(due->second.callback);
            s.entries.erase(due);
        } else {
            // A repeating entry keeps its callback, so it is copied rather than moved.
            callback = due->second.callback;
            const SteadyTime following = deadline_after(due->second.due, due->second.period);
            // For example, with a 1s period, due at 3s and now at 12s, following is 4s, which is
            // not past now, so the next run is at 13s and the missed runs are skipped.
            due->second.due = following > now ? following : deadline_after(now, due->second.period);
        }
        // Set before unlocking, so a cancel taking the mutex during the callback knows to wait.
        s.running_id = id;
        lock.unlock();
        // A throwing callback is reported and the loop goes on, so one failure does not stop the
        // other timers.
        try {
            callback();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "timer callback failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "timer callback failed\n");
        }
        lock.lock();
        s.running_id = 0;
        // Wakes every cancel that is waiting for this callback to finish.
        s.ran_cv.notify_all();
    }
}

}  // namespace quillo::runtime
