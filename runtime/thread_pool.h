#pragma once
// A few threads for short or blocking jobs (a command call, joining a writer thread, hashing a
// finished file), so that the callers' own threads stay free to watch their cancellation.
// Dropping the pool refuses new jobs, lets the running ones finish and fails the queued ones
// with "task canceled".

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/task.h"

namespace quillo::runtime {

template <class R>
class JobHandle {
    struct State {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::optional<TaskResult<R>> result;
    };

  public:
    // Waits for the job and takes its result (once). A wait ended by `stop` reports "task
    // canceled"; the job itself goes on and its result is dropped.
    [[nodiscard]] TaskResult<R> wait(std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        if (!state_->cv.wait(lock, stop, [&] { return state_->result.has_value(); })) {
            return std::unexpected(task_canceled());
        }
        return std::move(*state_->result);
    }
    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

  private:
    friend class ThreadPool;
    JobHandle() : state_(std::make_shared<State>()) {}
    void finish(TaskResult<R> result) {
        {
            std::lock_guard lock(state_->mutex);
            state_->result = std::move(result);
        }
        state_->cv.notify_all();
    }
    std::shared_ptr<State> state_;
};

class ThreadPool {
  public:
    explicit ThreadPool(std::size_t threads);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool();

    template <class F>
    auto spawn(F job) -> JobHandle<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        JobHandle<R> handle;
        // The queued function runs the job (run = true) or fails it (pool dropped first).
        post([handle, job = std::move(job)](bool run) mutable {
            handle.finish(run ? run_caught(job) : TaskResult<R>(std::unexpected(task_canceled())));
        });
        return handle;
    }

    std::size_t size() const { return workers_.size(); }

  private:
    void post(std::move_only_function<void(bool)> job);
    void work();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void(bool)>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace quillo::runtime
