#pragma once
// The bandwidth limiter. One RateLimiter per manager paces the bytes of every running HTTP
// download: an optional global rate shared by all, an optional rate per download, and while
// the global rate is on a weighted fair share between the downloads that compete for it.
//
// MODEL
// - Every bucket refills lazily from the elapsed time when it is looked at (no ticking task),
//   holds at most a tenth of a second of its rate (never less than 64 KiB), and goes into debt
//   when charged: the limiter works after the fact, so a chunk that has already arrived is
//   charged and the debt makes the next one wait.
// - Fairness is virtual time: each charge moves a download's virtual time on by bytes / weight,
//   and under a global rate a download waits (5 ms, or until the next charge) while another
//   active download that is not held back by its own limit is behind it. The global rate thus
//   divides in proportion to the weights (high : low = 4 : 1).
// - Requests are charged in pieces of at most 16 KiB, which bounds the debt one decision makes.
//
// THREADS
// wait_for_bandwidth is called by range workers of any download at once; the rate, priority
// and register calls come from manager tasks. One mutex guards the state; it is held only for
// the arithmetic of one step, never across a wait or a wake-up. Without any limit a call costs
// one short critical section per piece and no wake-up unless somebody waits.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "base/clock.h"
#include "engine/error.h"
#include "runtime/notifier.h"

namespace quillo::engine {

// Bandwidth weight by priority code: low (0), normal (1), high (2).
inline constexpr std::array<double, 3> PRIORITY_WEIGHTS = {1.0, 2.0, 4.0};
// Largest number of bytes charged by one decision.
inline constexpr std::uint64_t ACQUIRE_PIECE = 16'384;
// How long a download waits for others that are behind it in the fair share.
inline constexpr std::chrono::milliseconds FAIRNESS_WAIT{5};

// The weight of a priority code; codes above high count as high.
double priority_weight(std::uint8_t priority);

class TokenBucket {
  public:
    using SteadyTime = base::Clock::SteadyTime;

    // A rate of 0 means none: such a bucket never makes anybody wait and is never charged.
    TokenBucket(std::optional<std::uint64_t> rate, SteadyTime now);

    std::optional<std::uint64_t> rate() const { return rate_; }
    double tokens() const { return tokens_; }

    // Credit for the time since the last refill, up to the cap.
    void refill(SteadyTime now);
    // How long until the debt is repaid; none without a rate or a debt.
    std::optional<std::chrono::nanoseconds> debt_wait() const;
    // Charges `bytes` when the bucket has a rate.
    void charge(std::uint64_t bytes);
    // Refills at the old rate, then switches; a debt stays a debt, no rate clears it.
    void set_rate(std::optional<std::uint64_t> rate, SteadyTime now);

    // Largest credit at `rate`: max(0.1 * rate, 65536) bytes.
    static double cap(std::uint64_t rate);

  private:
    std::optional<std::uint64_t> rate_;
    SteadyTime last_refill_;
    double tokens_ = 0.0;
};

class BandwidthHandle;

class RateLimiter {
  public:
    // What the limiter holds for one download, for inspection.
    struct EntryView {
        double tokens = 0.0;
        std::optional<std::uint64_t> rate;
        double weight = 0.0;
        double virtual_time = 0.0;
        std::uint64_t active = 0;
    };

    static std::shared_ptr<RateLimiter> create(std::optional<std::uint64_t> global_rate,
                                               const base::Clock& clock = base::system_clock());
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // None while unlimited (a rate of 0 reads as none).
    std::optional<std::uint64_t> get_global_rate() const;
    void set_global_rate(std::optional<std::uint64_t> rate);

    // Admits `bytes` for the handle's download, waiting as the limits require. Returns false
    // when `stop` fired first: the unfinished piece is not charged, earlier pieces stay charged.
    bool acquire(const BandwidthHandle& handle, std::uint64_t bytes, std::stop_token stop = {});

    // What falls to the handle's download of the global rate, were it shared out by weight
    // among every registered download: for a download that the limiter cannot pace itself (a
    // video tool's own limit is set once, at its start). None while there is no global rate;
    // never 0.
    std::optional<std::uint64_t> global_share(const BandwidthHandle& handle) const;

    std::optional<EntryView> inspect(const BandwidthHandle& handle) const;
    double global_tokens() const;
    double virtual_clock() const;
    std::size_t downloads() const;

  private:
    friend class BandwidthHandle;
    friend std::shared_ptr<BandwidthHandle> register_download(
        const std::shared_ptr<RateLimiter>& limiter, std::optional<std::uint64_t> rate,
        std::uint8_t priority);
    friend void set_download_priority(const BandwidthHandle& handle, std::uint8_t priority);
    friend void set_download_rate(const BandwidthHandle& handle, std::optional<std::uint64_t> rate);

    struct Entry {
        TokenBucket bucket;
        double weight;
        double virtual_time;
        std::uint64_t active = 0;
    };

    RateLimiter(std::optional<std::uint64_t> global_rate, const base::Clock& clock);
    void unregister_download(std::uint64_t id);
    // Called with the mutex held.
    bool may_proceed(std::uint64_t id, double virtual_time) const;
    void activate(Entry& entry);
    void deactivate(std::uint64_t id);

    const base::Clock& clock_;
    runtime::Notifier notifier_;
    mutable std::mutex mutex_;
    TokenBucket global_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::uint64_t next_id_ = 0;
    double virtual_clock_ = 0.0;
};

// One download's registration. Shared by the manager's running entry and the engine job; the
// last reference to go removes the entry and wakes the other downloads' waiters. It must not
// be released while the limiter's lock is held (the limiter never holds a handle).
class BandwidthHandle {
  public:
    BandwidthHandle(const BandwidthHandle&) = delete;
    BandwidthHandle& operator=(const BandwidthHandle&) = delete;
    ~BandwidthHandle();

    std::uint64_t id() const { return id_; }
    const std::shared_ptr<RateLimiter>& limiter() const { return limiter_; }
    // Total time the download's acquisitions have waited, summed over its workers.
    std::uint64_t waited_nanos() const { return waited_nanos_.load(std::memory_order_relaxed); }

  private:
    friend class RateLimiter;
    friend std::shared_ptr<BandwidthHandle> register_download(
        const std::shared_ptr<RateLimiter>& limiter, std::optional<std::uint64_t> rate,
        std::uint8_t priority);
    BandwidthHandle(std::shared_ptr<RateLimiter> limiter, std::uint64_t id)
        : limiter_(std::move(limiter)), id_(id) {}

    std::shared_ptr<RateLimiter> limiter_;
    std::uint64_t id_;
    mutable std::atomic<std::uint64_t> waited_nanos_{0};
};

// A new entry with its own rate (none or 0: unlimited) and the weight of `priority`; it
// enters the fair share at the current virtual clock.
std::shared_ptr<BandwidthHandle> register_download(const std::shared_ptr<RateLimiter>& limiter,
                                                   std::optional<std::uint64_t> rate,
                                                   std::uint8_t priority);
// Both wake every waiter so that a waiting acquisition recomputes at once, also when the
// download's entry is already gone.
void set_download_priority(const BandwidthHandle& handle, std::uint8_t priority);
void set_download_rate(const BandwidthHandle& handle, std::optional<std::uint64_t> rate);

// Waits until `bytes` are admitted for the download, or fails with Canceled when `cancel`
// fires first. Without a handle no limit applies and it returns at once.
[[nodiscard]] std::expected<void, DownloadError> wait_for_bandwidth(
    const std::shared_ptr<BandwidthHandle>& handle, std::uint64_t bytes, std::stop_token cancel);

}  // namespace quillo::engine
