#pragma once
// A gate that the test's stand-ins wait at until the test opens it: it counts how many wait at
// once, the most that ever did and how many have passed. Any thread.

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quillo::test {

class Gate {
  public:
    // Waits until open().
    void pass() {
        std::unique_lock lock(mutex_);
        most_ = std::max(most_, ++waiting_);
        cv_.wait(lock, [&] { return open_; });
        --waiting_;
        ++passed_;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    int most() const {
        std::lock_guard lock(mutex_);
        return most_;
    }
    int passed() const {
        std::lock_guard lock(mutex_);
        return passed_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
    int most_ = 0;
    int passed_ = 0;
};

}  // namespace quillo::test
