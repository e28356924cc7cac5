#pragma once
// A set of tasks, each on its own thread, that belong to one owner: the owner spawns them,
// takes their results in the order they finish and joins them. Dropping the group cancels the
// tasks (through the stop token each one gets) and joins every thread, so no task outlives it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "runtime/cancel.h"
#include "runtime/task.h"
#include "runtime/timed_wait.h"

namespace quillo::runtime {

// Why next() ended without a result.
enum class GroupWait { Empty, TimedOut, Stopped };

template <class T>
class TaskGroup {
  public:
    TaskGroup() = default;
    // Tasks are also cancelled when `parent` is.
    explicit TaskGroup(const CancellationToken& parent) : token_(parent.child()) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() {
        cancel();
        std::map<std::uint64_t, std::jthread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        threads.clear();  // joins
    }

    // Starts `task(std::stop_token)` on a new thread.
    template <class F>
    void spawn(F task) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        ++running_;
        threads_.emplace(id, std::jthread([this, id, task = std::move(task)]() mutable {
                             auto result = run_caught(task, token_.token());
                             {
                                 std::lock_guard inner(mutex_);
                                 finished_.emplace_back(id, std::move(result));
                                 --running_;
                             }
                             cv_.notify_all();
                         }));
    }

    // The result of the next task to finish; Empty when no task is left to wait for.
    std::expected<TaskResult<T>, GroupWait> next(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [&] { return !finished_.empty() || running_ == 0; });
        return take(lock);
    }

    // The same, also ending (TimedOut) when `clock` reaches `deadline`.
    std::expected<TaskResult<T>, GroupWait> next_until(const base::Clock& clock,
                                                       SteadyTime deadline, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        runtime::wait_until(clock, cv_, lock, stop, deadline,
                            [&] { return !finished_.empty() || running_ == 0; });
        if (finished_.empty() && running_ > 0 && !stop.stop_requested()) {
            return std::unexpected(GroupWait::TimedOut);
        }
        return take(lock);
    }

    // Tasks spawned whose results have not been taken yet.
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return running_ + finished_.size();
    }

    void cancel() { token_.cancel(); }
    std::stop_token token() const { return token_.token(); }

  private:
    std::expected<TaskResult<T>, GroupWait> take(std::unique_lock<std::mutex>& lock) {
        if (finished_.empty()) {
            return std::unexpected(running_ == 0 ? GroupWait::Empty : GroupWait::Stopped);
        }
        auto [id, result] = std::move(finished_.front());
        finished_.pop_front();
        auto node = threads_.extract(id);
        lock.unlock();
        // The task has handed over its result and is leaving its thread; join it now so that
        // a long-lived group does not collect finished threads.
        node.mapped().join();
        return std::move(result);
    }

    CancellationToken token_;
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::map<std::uint64_t, std::jthread> threads_;
    std::deque<std::pair<std::uint64_t, TaskResult<T>>> finished_;
    std::uint64_t next_id_ = 0;
    std::size_t running_ = 0;
};

}  // namespace quillo::runtime
