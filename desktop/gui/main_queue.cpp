/*
 * Hands work from any thread to the main thread: post appends under the mutex, run_pending swaps
 * the whole queue out and runs that batch without the lock, and close refuses further posts. The
 * scheduled_ flag makes only the first post after a drain wake the owner.
 */
#include "desktop/gui/main_queue.h"

#include <cstdio>
#include <exception>

namespace quillo::desktop::gui {

bool MainQueue::post(std::move_only_function<void()> work) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        queue_.push_back(std::move(work));
        wake = !scheduled_;
        scheduled_ = true;
    }
    if (wake && wake_) {
        wake_();
    }
    return true;
}

bool MainQueue::run_pending() {
    std::deque<std::move_only_function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock lets the jobs post more work without deadlocking; what they post
        // waits for the next call, and the true result asks for it.
        batch.swap(queue_);
    }
    for (auto& work : batch) {
        // The main loop is every posted job's entry point: nothing may escape into GLib.
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quillo-desktop: posted work failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "quillo-desktop: posted work failed\n");
        }
    }
    batch.clear();
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        scheduled_ = false;
        return false;
    }
    return true;
}

void MainQueue::close() {
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
}

}  // namespace quillo::desktop::gui
