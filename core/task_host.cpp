#include "core/task_host.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace quillo::core {

TaskHost::TaskHost(ThreadStarter start_thread)
    : start_thread_(start_thread ? std::move(start_thread)
                                 : [](std::move_only_function<void()> body) {
                                       return std::thread(std::move(body));
                                   }) {}

bool TaskHost::spawn(std::move_only_function<void()> task) {
    std::lock_guard lock(mutex_);
    reap_locked();
    if (closed_) {
        return false;
    }
    const std::uint64_t id = next_id_++;
    std::move_only_function<void()> body = [this, id, task = std::move(task)]() mutable {
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "manager task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "manager task failed\n");
        }
        // The task's captures go before the thread says it is done, so that
        // nothing of it is left when close() returns.
        task = nullptr;
        std::lock_guard done(mutex_);
        finished_.push_back(id);
    };
    std::thread thread;
    try {
        thread = start_thread_(std::move(body));
    } catch (const std::system_error& e) {
        // Out of threads (or not allowed more): the caller undoes what the task was for.
        std::fprintf(stderr, "could not start a manager task: %s\n", e.what());
        return false;
    }
    threads_.emplace(id, std::move(thread));
    return true;
}

void TaskHost::reap_locked() {
    // A finished thread only has to leave its last critical section, which is this lock's.
    for (const std::uint64_t id : finished_) {
        auto node = threads_.extract(id);
        if (!node.empty() && node.mapped().joinable()) {
            node.mapped().join();
        }
    }
    finished_.clear();
}

void TaskHost::close() {
    std::map<std::uint64_t, std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        threads.swap(threads_);
        finished_.clear();
    }
    for (auto& [id, thread] : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

std::size_t TaskHost::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace quillo::core
