#pragma once
// The one blocking wait of the socket and child-process layers: poll on descriptors together
// with an eventfd that a stop request (and, on a fake clock, every step of the clock) writes
// to, so that a waiting operation ends at once when it is cancelled and never sleep-polls.
// Deadlines are read from the injected clock.

#include <poll.h>

#include <span>
#include <stop_token>

#include "base/clock.h"
#include "platform/io_error.h"

namespace quillo::platform {

using SteadyTime = base::Clock::SteadyTime;

// How long a socket operation may wait: until `deadline` on `clock`, or until `stop`.
struct IoWait {
    std::stop_token stop;
    const base::Clock* clock = &base::system_clock();
    SteadyTime deadline = SteadyTime::max();
};

// Waits until `fd` reports one of `events` (or an error or hang-up, which the following call
// on it then reports). Fails with TimedOut ("timed out") at the deadline and with Interrupted
// ("cancelled") on stop.
[[nodiscard]] IoResult<void> wait_fd(int fd, short events, const IoWait& wait);

// The same wait on several descriptors at once: returns when at least one of them has
// `revents` set (filled in for every entry), with the same errors.
[[nodiscard]] IoResult<void> wait_fds(std::span<pollfd> fds, const IoWait& wait);

IoError timed_out_error();
IoError cancelled_error();

}  // namespace quillo::platform
