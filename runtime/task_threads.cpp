/*
 * Runs each job on a thread of its own and tracks it in a map from job id to its thread and stop
 * source, from spawn until the job's last step moves the thread to a list of finished threads. The
 * next spawn or close() joins that list outside the lock. Thread-local markers tell a job's own
 * thread apart, so that stop() and wait_idle() can leave the caller's own job out. close() sets a
 * flag that resume() cannot clear, then waits on the condition variable until the map is empty.
 */
#include "runtime/task_threads.h"

#include <system_error>
#include <utility>

#include "runtime/timed_wait.h"

namespace quillo::runtime {

namespace {

// The lane whose job runs on this thread, if any, and that job's id.
thread_local const TaskThreads* current_lane = nullptr;
// Ids start at 0, so a zero here does not mean "no job": only current_lane decides whether this
// thread runs a job of this lane.
thread_local std::uint64_t current_job = 0;

}  // namespace

TaskThreads::~TaskThreads() {
    close();
}

bool TaskThreads::spawn(Job job) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || closed_) {
            return false;
        }
        const std::uint64_t id = next_id_++;
        std::stop_source source;
        auto body = [this, id, job = std::move(job), stop = source.get_token()]() mutable {
            current_lane = this;
            current_job = id;
            try {
                job(stop);
            } catch (...) {
                // The job's own failure has nowhere to go from here.
            }
            // Destroys the job and what it captured while the thread still counts as running, so
            // close() returns only after every job's state is gone.
            job = nullptr;
            finish(id);
        };
        try {
            // Registered under the lock, which the thread needs before it can leave the map.
            running_.emplace(id, Running{std::thread(std::move(body)), std::move(source)});
        } catch (const std::system_error&) {
            return false;
        }
        // Takes the threads of jobs that have already ended, to join them after the lock is
        // released.
        ended.swap(finished_);
    }
    for (std::thread& thread : ended) {
        thread.join();
    }
    return true;
}

void TaskThreads::finish(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        auto node = running_.extract(id);
        finished_.push_back(std::move(node.mapped().thread));
    }
    cv_.notify_all();
}

std::vector<std::stop_source> TaskThreads::stop_sources(bool but_own) const {
    std::vector<std::stop_source> sources;
    for (const auto& [id, job] : running_) {
        // A copy of a stop source shares its state, so requesting stop on the copy stops the job's
        // own token.
        if (!(but_own && current_lane == this && current_job == id)) {
            sources.push_back(job.stop);
        }
    }
    return sources;
}

void TaskThreads::stop() {
    std::vector<std::stop_source> sources;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Called with the lock held, since it reads the map without locking.
        sources = stop_sources(true);
    }
    // Outside the lock: the jobs' stop callbacks run here.
    for (std::stop_source& source : sources) {
        source.request_stop();
    }
}

void TaskThreads::resume() {
    std::lock_guard lock(mutex_);
    if (!closed_) {
        stopped_ = false;
    }
}

void TaskThreads::close() {
    std::vector<std::stop_source> sources;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        stopped_ = true;
        // Unlike stop(), includes every job, the caller's own too; close() must not run inside a
        // job anyway.
        sources = stop_sources(false);
    }
    for (std::stop_source& source : sources) {
        source.request_stop();
    }
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        // Each finish() removes its job from the map and notifies, so this wait ends once the last
        // job has run its final step.
        cv_.wait(lock, [&] { return running_.empty(); });
        ended.swap(finished_);
    }
    for (std::thread& thread : ended) {
        thread.join();
    }
}

bool TaskThreads::wait_idle(const base::Clock& clock, base::Clock::SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    // The empty stop token leaves only the deadline or an idle lane to end the wait.
    return wait_until(clock, cv_, lock, {}, deadline, [&] { return others_running() == 0; });
}

std::size_t TaskThreads::running() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

std::size_t TaskThreads::others_running() const {
    // Example: a job calls wait_idle while two others run; the map holds 3, own is 1, so it waits
    // for 2.
    const std::size_t own = current_lane == this && !running_.empty() ? 1 : 0;
    return running_.size() - own;
}

}  // namespace quillo::runtime
