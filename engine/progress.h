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

    // The size when known; 0 is an empty file, not an unknown one.
    std::optional<std::uint64_t> known_total() const {
        const std::uint64_t value = total.load(std::memory_order_relaxed);
        if (value == kUnknownTotal) {
            return std::nullopt;
        }
        return value;
    }
};

}  // namespace quillo::engine
