#pragma once
// Counting semaphore that hands out permits in the order they were asked for: connection
// slots must not starve a download that asked first. A cancelled acquire leaves the queue; one
// granted its permit before it saw the cancel succeeds with it, so no permit is lost.
//
// Copies share one semaphore; a Permit keeps it alive and gives its permit back when dropped.

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quillo::runtime {

struct Canceled {
    friend bool operator==(const Canceled&, const Canceled&) = default;
};

class Semaphore {
    struct State;

  public:
    class Permit {
      public:
        Permit() = default;
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit();
        explicit operator bool() const { return state_ != nullptr; }
        void release();

      private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    explicit Semaphore(std::size_t permits);

    // Waits its turn; Canceled when `stop` fires first.
    [[nodiscard]] std::expected<Permit, Canceled> acquire(std::stop_token stop);
    // A permit now, only when one is free and nobody is waiting for it.
    [[nodiscard]] std::optional<Permit> try_acquire();

    std::size_t available() const;
    std::size_t waiting() const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quillo::runtime
