/*
 * Blocks until one of the caller's descriptors reports an event, the stop token is triggered, or
 * the deadline passes on the IoWait's clock. A private eventfd is polled together with the
 * caller's descriptors. Both a stop request and, when the clock offers an advance subscription,
 * each step of the clock write to it. Each wake-up goes back to the top of the loop, which checks
 * stop and deadline again before polling once more.
 */
#include "platform/fd_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/unique_fd.h"

namespace quillo::platform {

IoError timed_out_error() {
    return io_error(IoErrorKind::TimedOut, "timed out");
}

IoError cancelled_error() {
    return io_error(IoErrorKind::Interrupted, "cancelled");
}

IoResult<void> wait_fd(int fd, short events, const IoWait& wait) {
    pollfd one[1] = {{fd, events, 0}};
    return wait_fds(one, wait);
}

IoResult<void> wait_fds(std::span<pollfd> fds, const IoWait& wait) {
    // A stop that is already requested fails at once, before an eventfd is created.
    if (wait.stop.stop_requested()) {
        return std::unexpected(cancelled_error());
    }
    const base::Clock& clock = *wait.clock;
    const bool timed = wait.deadline != SteadyTime::max();
    // Non-blocking, so the write in `poke` and the read that drains the counter never block.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        return std::unexpected(last_io_error());
    }
    auto poke = [wake_fd = wake.get()] {
        const std::uint64_t one = 1;
        // A full counter is already a pending wake-up.
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    };
    // Both end before `wake` is closed: they are declared after it.
    std::stop_callback on_stop(wait.stop, poke);
    std::unique_ptr<base::Clock::Subscription> on_move;
    if (timed) {
        on_move = clock.on_advance(poke);
    }
    std::vector<pollfd> polled;
    polled.reserve(fds.size() + 1);
    for (;;) {
        if (wait.stop.stop_requested()) {
            return std::unexpected(cancelled_error());
        }
        // Left at -1, poll waits without a timeout, which happens when there is no deadline or
        // when a subscribed clock wakes the poll.
        int timeout_ms = -1;
        if (timed) {
            const SteadyTime now = clock.steady_now();
            if (now >= wait.deadline) {
                return std::unexpected(timed_out_error());
            }
            // A clock that moves only when told wakes the poll itself through `poke`.
            if (!on_move) {
                // Rounded up so the poll never wakes before the deadline and loops: 1.2 ms left
                // gives 2 ms. Longer waits are capped at INT_MAX.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(wait.deadline - now).count();
                timeout_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
            }
        }
        // Rebuilt on every pass: the copy has the wake descriptor added last and holds fresh
        // revents.
        polled.assign(fds.begin(), fds.end());
        polled.push_back({wake.get(), POLLIN, 0});
        if (::poll(polled.data(), polled.size(), timeout_ms) < 0) {
            // A signal only restarts the loop, which checks stop and deadline again and works out
            // a new timeout.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_io_error());
        }
        bool ready = false;
        // Only the caller's descriptors count as ready. A wake from the eventfd alone goes back to
        // the checks at the top of the loop.
        for (std::size_t i = 0; i < fds.size(); ++i) {
            fds[i].revents = polled[i].revents;
            ready = ready || polled[i].revents != 0;
        }
        if (ready) {
            return {};
        }
        // Draining the counter keeps the next poll from returning at once on the same wake.
        if ((polled.back().revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
        }
    }
}

}  // namespace quillo::platform
