#include "core/task_host.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "runtime/timed_wait.h"

namespace quillo::core {

TaskHost::TaskHost(ThreadStarter start_thread)
    : start_thread_(start_thread ? std::move(start_thread)
                                 : [](std::move_only_function<void()> body) {
                                       return std::thread(std::move(body));
                                   }) {}

TaskHost::~TaskHost() {
    bool closed = false;
    {
        std::lock_guard lock(state_->mutex);
        closed = state_->closed;
    }
    // Threads let go by an earlier close() are not waited for here either.
    if (!closed) {
        (void)close(base::system_clock(), base::Clock::SteadyTime::max());
    }
}

bool TaskHost::spawn(std::move_only_function<void()> task) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    reap_locked(s);
    if (s.closed) {
        return false;
    }
    const std::uint64_t id = s.next_id++;
    std::move_only_function<void()> body = [state = state_, id, task = std::move(task)]() mutable {
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "manager task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "manager task failed\n");
        }
        // The task's captures go before the thread says it is done, so that nothing of it is
        // left when close() has seen it end.
        task = nullptr;
        std::lock_guard done(state->mutex);
        state->finished.push_back(id);
        --state->running;
        state->finished_cv.notify_all();
    };
    std::thread thread;
    try {
        thread = start_thread_(std::move(body));
    } catch (const std::system_error& e) {
        // Out of threads (or not allowed more): the caller undoes what the task was for.
        std::fprintf(stderr, "could not start a manager task: %s\n", e.what());
        return false;
    }
    ++s.running;
    s.threads.emplace(id, std::move(thread));
    return true;
}

void TaskHost::reap_locked(State& s) {
    // A finished thread only has to leave its last critical section, which is this lock's.
    for (const std::uint64_t id : s.finished) {
        auto node = s.threads.extract(id);
        if (!node.empty() && node.mapped().joinable()) {
            node.mapped().join();
        }
    }
    s.finished.clear();
}

std::size_t TaskHost::close(const base::Clock& clock, base::Clock::SteadyTime deadline) {
    State& s = *state_;
    std::map<std::uint64_t, std::thread> threads;
    std::vector<std::uint64_t> finished;
    std::size_t left = 0;
    {
        std::unique_lock lock(s.mutex);
        s.closed = true;
        (void)runtime::wait_until(clock, s.finished_cv, lock, {}, deadline,
                                  [&] { return s.running == 0; });
        left = s.running;
        threads.swap(s.threads);
        finished.swap(s.finished);
    }
    for (const std::uint64_t id : finished) {
        if (auto it = threads.find(id); it != threads.end()) {
            it->second.join();
            threads.erase(it);
        }
    }
    // Those still running hold the state themselves; they end on their own.
    for (auto& [id, thread] : threads) {
        if (thread.joinable()) {
            thread.detach();
        }
    }
    return left;
}

std::size_t TaskHost::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads.size();
}

}  // namespace quillo::core
