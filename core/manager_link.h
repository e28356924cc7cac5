#pragma once
// Internal to the manager. The way back to the manager for what may outlive it: an engine or
// video task that ignores its cancellation is let go when the manager is dropped (so that quit
// ends in time), and such a task, its sink and its video report handle reach the manager only
// through this link. enter() grants access while the manager lives; close(), called by the
// manager's destructor, refuses new access and waits for every access in progress, so nothing
// touches the manager once it is gone.
//
// Thread-safe. An access must be short (a store write, an outcome, a pump pass): close() waits
// for it without a limit.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace quillo::core {

class DownloadManager;

class ManagerLink {
  public:
    // The manager may be used while an access is held.
    class Access {
      public:
        Access(Access&& other) noexcept : link_(std::exchange(other.link_, nullptr)) {}
        Access& operator=(Access&&) = delete;
        ~Access() {
            if (link_ != nullptr) {
                link_->leave();
            }
        }
        DownloadManager& manager() const { return *link_->manager_; }

      private:
        friend class ManagerLink;
        explicit Access(ManagerLink& link) : link_(&link) {}
        ManagerLink* link_;
    };

    explicit ManagerLink(DownloadManager& manager) : manager_(&manager) {}
    ManagerLink(const ManagerLink&) = delete;
    ManagerLink& operator=(const ManagerLink&) = delete;

    // None once the manager is going.
    [[nodiscard]] std::optional<Access> enter() {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return std::nullopt;
        }
        ++inside_;
        return Access(*this);
    }

    // Refuses new access, then waits until none is held. An access held by the calling thread
    // would never end: the manager's destructor runs on no thread of its own tasks.
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        left_.wait(lock, [&] { return inside_ == 0; });
    }

  private:
    void leave() {
        std::lock_guard lock(mutex_);
        if (--inside_ == 0 && closed_) {
            left_.notify_all();
        }
    }

    DownloadManager* const manager_;
    std::mutex mutex_;
    std::condition_variable left_;
    std::size_t inside_ = 0;
    bool closed_ = false;
};

}  // namespace quillo::core
