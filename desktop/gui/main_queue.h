#pragma once
// Internal to the window layer: work handed to the main thread from any thread. `wake` is
// called (on the posting thread, without the queue's lock) when work arrives at a queue that
// had none scheduled; the owner then calls run_pending on the main thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quillo::desktop::gui {

class MainQueue {
  public:
    explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // False, and `work` is dropped, once the queue is closed.
    bool post(std::move_only_function<void()> work);
    // Main thread: runs the work queued at the call (in order). True when more arrived
    // meanwhile, so that one long stream of posts cannot keep the loop from drawing.
    bool run_pending();
    // Refuses new work and drops what is queued.
    void close();

  private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> queue_;
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace quillo::desktop::gui
