#pragma once
// A fake clock seen through a window. `hook` runs at every wall-clock read, which the store
// makes just before each state write, so a test can land another writer's change between a
// read and a write. It also tells which threads sleep on it, so a test can step time once a
// given thread waits.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace quillo::core::testing {

class HookedClock final : public base::Clock {
  public:
    explicit HookedClock(const base::FakeClock& clock) : clock_(clock) {}

    // Set before the clock is shared; may be empty.
    std::function<void()> hook;

    std::int64_t now_unix_ms() const override {
        if (hook) {
            hook();
        }
        return clock_.now_unix_ms();
    }
    std::int64_t now_unix_ns() const override {
        if (hook) {
            hook();
        }
        return clock_.now_unix_ns();
    }
    SteadyTime steady_now() const override { return clock_.steady_now(); }
    base::LocalTime local_now() const override { return clock_.local_now(); }
    std::unique_ptr<Subscription> on_advance(std::function<void()> wake) const override {
        const std::thread::id thread = std::this_thread::get_id();
        {
            std::lock_guard lock(sleepers_->mutex);
            ++sleepers_->by_thread[thread];
        }
        return std::make_unique<Sleep>(clock_.on_advance(std::move(wake)), sleepers_, thread);
    }

    // Whether `thread` is in a timed wait on this clock.
    bool sleeping(std::thread::id thread) const {
        std::lock_guard lock(sleepers_->mutex);
        auto it = sleepers_->by_thread.find(thread);
        return it != sleepers_->by_thread.end() && it->second > 0;
    }

  private:
    struct Sleepers {
        std::mutex mutex;
        std::map<std::thread::id, int> by_thread;
    };
    class Sleep final : public Subscription {
      public:
        Sleep(std::unique_ptr<Subscription> inner, std::shared_ptr<Sleepers> sleepers,
              std::thread::id thread)
            : inner_(std::move(inner)), sleepers_(std::move(sleepers)), thread_(thread) {}
        ~Sleep() override {
            inner_.reset();
            std::lock_guard lock(sleepers_->mutex);
            --sleepers_->by_thread[thread_];
        }

      private:
        std::unique_ptr<Subscription> inner_;
        std::shared_ptr<Sleepers> sleepers_;
        std::thread::id thread_;
    };

    const base::FakeClock& clock_;
    std::shared_ptr<Sleepers> sleepers_ = std::make_shared<Sleepers>();
};

}  // namespace quillo::core::testing
