#include "runtime/long_lane.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/timed_wait.h"

namespace quillo::runtime {

// Shared with every thread of the lane, so that a thread left behind by a close with a deadline
// can still finish its bookkeeping after the lane object itself has gone.
struct LongLane::State : std::enable_shared_from_this<State> {
    struct Task {
        Job job;
        std::string group;
        std::size_t at_once = 0;  // 0: in no group
    };
    struct Worker {
        std::thread thread;
        std::stop_source stop;
        // Detached by a close that did not wait for it: nobody joins it.
        bool left_behind = false;
    };

    explicit State(std::size_t max) : max_threads(std::max<std::size_t>(max, 1)) {}

    bool spawn(Task task);
    void stop_others();
    bool close(const base::Clock* clock, base::Clock::SteadyTime deadline);
    bool wait_idle(const base::Clock& clock, base::Clock::SteadyTime deadline);

    // The worker's loop: its job, then each waiting job that may run next.
    void work(std::uint64_t id, Task task, std::stop_token stop);
    bool start_worker(Task& task);
    bool may_run(const Task& task) const {
        if (task.at_once == 0) {
            return true;
        }
        const auto it = group_running.find(task.group);
        return it == group_running.end() || it->second < task.at_once;
    }
    void count_in(const Task& task) {
        if (task.at_once != 0) {
            ++group_running[task.group];
        }
    }
    void count_out(const Task& task) {
        if (task.at_once == 0) {
            return;
        }
        if (auto it = group_running.find(task.group);
            it != group_running.end() && --it->second == 0) {
            group_running.erase(it);
        }
    }
    std::deque<Task>::iterator first_runnable() {
        return std::ranges::find_if(waiting, [&](const Task& task) { return may_run(task); });
    }
    bool is_own(std::uint64_t id) const;
    std::vector<std::stop_source> stop_sources(bool but_own) const;
    // Takes no more jobs (none at all once closing), asks the running ones to stop, the
    // caller's own unless `but_own` is false, and drops the waiting ones.
    void stop_jobs(bool but_own, bool closing);
    std::size_t others_running() const;

    const std::size_t max_threads;
    mutable std::mutex mutex;
    std::condition_variable_any cv;
    bool stopped = false;
    bool closed = false;
    std::uint64_t next_worker = 0;
    std::map<std::uint64_t, Worker> workers;
    std::deque<Task> waiting;
    std::map<std::string, std::size_t, std::less<>> group_running;
    // Threads whose worker has ended, to be joined by the next spawn or by close().
    std::vector<std::thread> finished;
};

namespace {

// The lane whose worker runs on this thread, if any, and that worker's id.
thread_local const void* current_lane = nullptr;
thread_local std::uint64_t current_worker = 0;

void join_all(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace

bool LongLane::State::is_own(std::uint64_t id) const {
    return current_lane == this && current_worker == id;
}

std::vector<std::stop_source> LongLane::State::stop_sources(bool but_own) const {
    std::vector<std::stop_source> sources;
    for (const auto& [id, worker] : workers) {
        if (!(but_own && is_own(id))) {
            sources.push_back(worker.stop);
        }
    }
    return sources;
}

std::size_t LongLane::State::others_running() const {
    const bool own = current_lane == this && workers.contains(current_worker);
    return workers.size() - (own ? 1 : 0);
}

bool LongLane::State::start_worker(Task& task) {
    const std::uint64_t id = next_worker++;
    Worker& worker = workers[id];
    std::stop_token stop = worker.stop.get_token();
    const Task counted{nullptr, task.group, task.at_once};
    try {
        // Registered under the lock, which the thread needs before it can leave the map.
        worker.thread =
            std::thread([self = shared_from_this(), id, task = std::move(task), stop]() mutable {
                self->work(id, std::move(task), std::move(stop));
            });
    } catch (const std::system_error&) {
        workers.erase(id);
        return false;
    }
    count_in(counted);
    return true;
}

void LongLane::State::work(std::uint64_t id, Task task, std::stop_token stop) {
    current_lane = this;
    current_worker = id;
    for (;;) {
        try {
            task.job(std::move(stop));
        } catch (...) {
            // The job's own failure has nowhere to go from here.
        }
        // What the job holds goes before the next one starts, and outside the lock.
        task.job = nullptr;
        std::unique_lock lock(mutex);
        count_out(task);
        if (auto next = first_runnable(); next != waiting.end()) {
            task = std::move(*next);
            waiting.erase(next);
            count_in(task);
            Worker& worker = workers.at(id);
            worker.stop = std::stop_source();
            stop = worker.stop.get_token();
            continue;
        }
        auto node = workers.extract(id);
        if (!node.mapped().left_behind) {
            finished.push_back(std::move(node.mapped().thread));
        }
        lock.unlock();
        cv.notify_all();
        return;
    }
}

bool LongLane::State::spawn(Task task) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex);
        if (stopped || closed) {
            return false;
        }
        if (workers.size() < max_threads && may_run(task)) {
            if (!start_worker(task)) {
                return false;
            }
        } else {
            waiting.push_back(std::move(task));
        }
        ended.swap(finished);
    }
    join_all(ended);
    return true;
}

void LongLane::State::stop_jobs(bool but_own, bool closing) {
    std::vector<std::stop_source> sources;
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex);
        closed = closed || closing;
        stopped = true;
        sources = stop_sources(but_own);
        dropped.swap(waiting);
    }
    // Outside the lock: the jobs' stop callbacks run here, and the dropped jobs' captures go.
    for (std::stop_source& source : sources) {
        source.request_stop();
    }
    dropped.clear();
    cv.notify_all();
}

void LongLane::State::stop_others() { stop_jobs(true, false); }

bool LongLane::State::close(const base::Clock* clock, base::Clock::SteadyTime deadline) {
    stop_jobs(false, true);
    std::vector<std::thread> ended;
    bool all_ended = true;
    {
        std::unique_lock lock(mutex);
        const auto only_left_behind = [&] {
            return std::ranges::all_of(workers,
                                       [](const auto& entry) { return entry.second.left_behind; });
        };
        if (clock != nullptr) {
            all_ended = wait_until(*clock, cv, lock, {}, deadline, only_left_behind);
        } else {
            cv.wait(lock, only_left_behind);
        }
        for (auto& [id, worker] : workers) {
            if (!worker.left_behind) {
                worker.left_behind = true;
                worker.thread.detach();
            }
        }
        ended.swap(finished);
    }
    join_all(ended);
    return all_ended;
}

bool LongLane::State::wait_idle(const base::Clock& clock, base::Clock::SteadyTime deadline) {
    std::unique_lock lock(mutex);
    return wait_until(clock, cv, lock, {}, deadline,
                      [&] { return waiting.empty() && others_running() == 0; });
}

LongLane::LongLane(std::size_t max_threads) : state_(std::make_shared<State>(max_threads)) {}

LongLane::~LongLane() {
    close();
}

bool LongLane::spawn(Job job) {
    return state_->spawn(State::Task{std::move(job), {}, 0});
}

bool LongLane::spawn(Group group, Job job) {
    return state_->spawn(State::Task{std::move(job), std::string(group.name),
                                     std::max<std::size_t>(group.at_once, 1)});
}

void LongLane::stop_others() {
    state_->stop_others();
}

void LongLane::resume() {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
        state_->stopped = false;
    }
}

void LongLane::close() {
    (void)state_->close(nullptr, {});
}

bool LongLane::close(const base::Clock& clock, base::Clock::SteadyTime deadline) {
    return state_->close(&clock, deadline);
}

bool LongLane::wait_idle(const base::Clock& clock, base::Clock::SteadyTime deadline) {
    return state_->wait_idle(clock, deadline);
}

std::size_t LongLane::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->workers.size();
}

std::size_t LongLane::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
}

}  // namespace quillo::runtime
