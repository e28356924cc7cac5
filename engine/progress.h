#pragma once
// Live counters of one running download, shared (std::shared_ptr) by the manager's entry and
// the engine task. Written by the engine (or a video job), read by the manager; there is no
// lock, so a reader may see one counter updated before another.

#include <atomic>
#include <cstdint>
#include <optional>

namespace quillo::engine {

struct TransferProgress {
    // `total` while the server has not given a size.
    static constexpr std::uint64_t kUnknownTotal = ~std::uint64_t{0};

    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> total{kUnknownTotal};
    std::atomic<std::uint64_t> workers{0};
    std::atomic<bool> http3{false};
    // Back-off waits under way (the probe's, the single stream's, each range worker's), and
    // the wall-clock time in Unix milliseconds at which the one begun last ends.
    std::atomic<std::uint64_t> waits{0};
    std::atomic<std::int64_t> wait_until_ms{0};

    // The size when known; 0 is an empty file, not an unknown one.
    std::optional<std::uint64_t> known_total() const {
        const std::uint64_t value = total.load(std::memory_order_relaxed);
        if (value == kUnknownTotal) {
            return std::nullopt;
        }
        return value;
    }

    // When the download waits as a whole, that is when every connection in use (or the probe,
    // before there is any) waits before trying again: the end of the wait begun last. None while
    // any of them is at work.
    std::optional<std::int64_t> waiting_until() const {
        const std::uint64_t waiting = waits.load(std::memory_order_acquire);
        const std::uint64_t in_use = workers.load(std::memory_order_relaxed);
        if (waiting == 0 || waiting < (in_use == 0 ? 1 : in_use)) {
            return std::nullopt;
        }
        return wait_until_ms.load(std::memory_order_relaxed);
    }
};

}  // namespace quillo::engine
