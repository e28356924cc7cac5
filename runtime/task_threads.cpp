#include "runtime/task_threads.h"

#include <system_error>
#include <utility>

#include "runtime/timed_wait.h"

namespace quillo::runtime {

namespace {

// The lane whose job runs on this thread, if any.
thread_local const TaskThreads* current_lane = nullptr;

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
        auto body = [this, id, job = std::move(job), stop = stop_.get_token()]() mutable {
            current_lane = this;
            try {
                job(stop);
            } catch (...) {
                // The job's own failure has nowhere to go from here.
            }
            job = nullptr;
            finish(id);
        };
        try {
            // Registered under the lock, which the thread needs before it can leave the map.
            running_.emplace(id, std::thread(std::move(body)));
        } catch (const std::system_error&) {
            return false;
        }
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
        finished_.push_back(std::move(node.mapped()));
    }
    cv_.notify_all();
}

void TaskThreads::stop() {
    std::stop_source source;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        source = stop_;
    }
    // Outside the lock: the jobs' stop callbacks run here.
    source.request_stop();
}

void TaskThreads::resume() {
    std::lock_guard lock(mutex_);
    if (closed_ || !stopped_) {
        return;
    }
    stopped_ = false;
    stop_ = std::stop_source();
}

void TaskThreads::close() {
    std::stop_source source;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        stopped_ = true;
        source = stop_;
    }
    source.request_stop();
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return running_.empty(); });
        ended.swap(finished_);
    }
    for (std::thread& thread : ended) {
        thread.join();
    }
}

bool TaskThreads::wait_idle(const base::Clock& clock, base::Clock::SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    return wait_until(clock, cv_, lock, {}, deadline, [&] { return others_running() == 0; });
}

std::size_t TaskThreads::running() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

std::size_t TaskThreads::others_running() const {
    const std::size_t own = current_lane == this && !running_.empty() ? 1 : 0;
    return running_.size() - own;
}

}  // namespace quillo::runtime
