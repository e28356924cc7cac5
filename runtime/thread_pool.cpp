#include "runtime/thread_pool.h"

namespace quillo::runtime {

ThreadPool::ThreadPool(std::size_t threads) {
    if (threads == 0) {
        threads = 1;
    }
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

ThreadPool::~ThreadPool() {
    std::deque<std::move_only_function<void(bool)>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    cv_.notify_all();
    for (auto& job : dropped) {
        job(false);
    }
    // Released before the running jobs are waited for: one of them may be waiting for what a
    // queued job holds (a command's reply, given when its call is destroyed).
    dropped.clear();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void ThreadPool::post(std::move_only_function<void(bool)> job) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(job));
            job = nullptr;
        }
    }
    if (job) {
        job(false);
        return;
    }
    cv_.notify_one();
}

void ThreadPool::work() {
    for (;;) {
        std::move_only_function<void(bool)> job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job(true);
    }
}

}  // namespace quillo::runtime
