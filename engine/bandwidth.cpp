/*
 * Implements the token buckets and the shared limiter that paces every HTTP download.
 * register_download adds an Entry under a fresh id; acquire then splits each request into pieces
 * and, under the mutex, refills the buckets, waits out the download's own debt, then the global
 * debt, then any fairness hold, and charges when none applies. Waits happen outside the lock on
 * the Notifier, which charges, rate and priority changes and unregistration all wake. Dropping the
 * last BandwidthHandle removes its entry.
 */
#include "engine/bandwidth.h"

#include <algorithm>
#include <cmath>

namespace quillo::engine {

namespace {

using std::chrono::nanoseconds;

// Maps a rate of 0 to none, so a bucket set to 0 is unlimited instead of waiting forever.
std::optional<std::uint64_t> effective(std::optional<std::uint64_t> rate) {
    if (rate && *rate == 0) {
        return std::nullopt;
    }
    return rate;
}

double seconds_between(base::Clock::SteadyTime from, base::Clock::SteadyTime to) {
    // A clock read at or before the last refill gives no credit instead of a negative one.
    if (to <= from) {
        return 0.0;
    }
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

double priority_weight(std::uint8_t priority) {
    // Codes above 2 are clamped to the last weight: priority 7 weighs 4.0.
    return PRIORITY_WEIGHTS[std::min<std::size_t>(priority, PRIORITY_WEIGHTS.size() - 1)];
}

// ---- TokenBucket

TokenBucket::TokenBucket(std::optional<std::uint64_t> rate, SteadyTime now)
    : rate_(effective(rate)), last_refill_(now) {}

double TokenBucket::cap(std::uint64_t rate) {
    // Example: 10 MB/s caps credit at 1 MB; 100 KB/s would give 10 KB, raised to 64 KiB.
    return std::max(0.1 * static_cast<double>(rate), 65'536.0);
}

void TokenBucket::refill(SteadyTime now) {
    if (rate_) {
        const double r = static_cast<double>(*rate_);
        tokens_ = std::min(tokens_ + seconds_between(last_refill_, now) * r, cap(*rate_));
    }
    last_refill_ = now;
}

std::optional<nanoseconds> TokenBucket::debt_wait() const {
    if (!rate_ || tokens_ >= 0.0) {
        return std::nullopt;
    }
    // Rounded up, and at least 1 ns: a wait of zero would look again before any credit came.
    const double ns = std::ceil(-tokens_ / static_cast<double>(*rate_) * 1e9);
    // A tiny rate can push the wait past the nanoseconds range, so it is clamped before the cast.
    // Example: 32768 bytes of debt at 16384 bytes/s waits 2 s.
    if (ns >= static_cast<double>(nanoseconds::max().count())) {
        return nanoseconds::max();
    }
    return nanoseconds(std::max<nanoseconds::rep>(static_cast<nanoseconds::rep>(ns), 1));
}

void TokenBucket::charge(std::uint64_t bytes) {
    if (rate_) {
        tokens_ -= static_cast<double>(bytes);
    }
}

void TokenBucket::set_rate(std::optional<std::uint64_t> rate, SteadyTime now) {
    // The refill runs under the old rate first, so time already elapsed is credited at the rate it
    // passed under.
    refill(now);
    rate_ = effective(rate);
    if (rate_) {
        // Credit above the new cap is cut: a bucket holding 1 MB that drops to 100 KB/s keeps
        // 65536.
        tokens_ = std::min(tokens_, cap(*rate_));
    } else {
        tokens_ = 0.0;
    }
}

// ---- RateLimiter

std::shared_ptr<RateLimiter> RateLimiter::create(std::optional<std::uint64_t> global_rate,
                                                 const base::Clock& clock) {
    // The constructor is private, so make_shared cannot reach it; every limiter lives in a
    // shared_ptr that handles keep alive.
    return std::shared_ptr<RateLimiter>(new RateLimiter(global_rate, clock));
}

RateLimiter::RateLimiter(std::optional<std::uint64_t> global_rate, const base::Clock& clock)
    : clock_(clock), global_(global_rate, clock.steady_now()) {}

std::optional<std::uint64_t> RateLimiter::get_global_rate() const {
    std::lock_guard lock(mutex_);
    return global_.rate();
}

void RateLimiter::set_global_rate(std::optional<std::uint64_t> rate) {
    {
        std::lock_guard lock(mutex_);
        global_.set_rate(rate, clock_.steady_now());
    }
    // Waiters are woken after the lock is released so they can retake it at once and recompute
    // their waits at the new rate.
    notifier_.notify_all();
}

void RateLimiter::unregister_download(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        entries_.erase(id);
    }
    notifier_.notify_all();
}

bool RateLimiter::may_proceed(std::uint64_t id, double virtual_time) const {
    // Example: A at virtual time 100 and B at 80, both active and B not in debt: A waits while B,
    // behind it, proceeds. A B in debt of its own does not hold A back.
    for (const auto& [other_id, entry] : entries_) {
        if (other_id != id && entry.active > 0 && entry.bucket.tokens() >= 0.0 &&
            entry.virtual_time < virtual_time) {
            return false;
        }
    }
    return true;
}

void RateLimiter::activate(Entry& entry) {
    // A download that has not competed for a while re-enters at the current virtual clock,
    // so it cannot claim bandwidth for the time it was idle.
    if (entry.active == 0) {
        // Example: an entry idle at virtual time 50 while the clock reached 900 resumes at 900.
        entry.virtual_time = std::max(entry.virtual_time, virtual_clock_);
    }
    ++entry.active;
}

void RateLimiter::deactivate(std::uint64_t id) {
    const auto it = entries_.find(id);
    if (it != entries_.end() && it->second.active > 0) {
        --it->second.active;
    }
}

bool RateLimiter::acquire(const BandwidthHandle& handle, std::uint64_t bytes,
                          std::stop_token stop) {
    const std::uint64_t id = handle.id_;
    std::uint64_t remaining = bytes;
    while (remaining > 0) {
        // Example: 40000 bytes go as pieces of 16384, 16384 and 7232, each decided and charged
        // separately.
        const std::uint64_t piece = std::min(remaining, ACQUIRE_PIECE);
        bool activated = false;
        // The first pass of a piece looks without listening: when it can charge at once (the
        // usual case, and always without limits) nobody needs to hear of it. A pass that
        // decides to wait is repeated with a listener taken first, so that a charge made
        // between that look and the wait still wakes it.
        bool listen = false;
        for (;;) {
            if (stop.stop_requested()) {
                // Only a piece still waiting has an activation to undo; a charged piece already
                // dropped its own.
                if (activated) {
                    std::lock_guard lock(mutex_);
                    deactivate(id);
                }
                return false;
            }
            std::optional<runtime::Notifier::Listener> listener;
            if (listen) {
                listener.emplace(notifier_.listen());
            }
            std::optional<nanoseconds> wait;
            bool charged = false;
            {
                std::lock_guard lock(mutex_);
                const auto it = entries_.find(id);
                if (it != entries_.end()) {
                    Entry& entry = it->second;
                    // Activation happens once per piece, so a download that keeps waiting counts
                    // as active in the fairness check of others.
                    if (!activated) {
                        activate(entry);
                        activated = true;
                    }
                    // A bucket without a rate gains nothing from a refill, and its refill time
                    // is reset whenever a rate is set; so without limits the clock is not read.
                    if (global_.rate() || entry.bucket.rate()) {
                        const auto now = clock_.steady_now();
                        global_.refill(now);
                        entry.bucket.refill(now);
                    }
                    // Own debt is checked before global debt, and both before fairness; the first
                    // that applies sets the wait.
                    wait = entry.bucket.debt_wait();
                    if (!wait) {
                        wait = global_.debt_wait();
                    }
                    if (!wait && global_.rate() && !may_proceed(id, entry.virtual_time)) {
                        wait = FAIRNESS_WAIT;
                    }
                    if (!wait) {
                        entry.bucket.charge(piece);
                        entry.virtual_time += static_cast<double>(piece) / entry.weight;
                        // The virtual clock follows the latest charge, which is where idle and new
                        // downloads enter.
                        virtual_clock_ = entry.virtual_time;
                        global_.charge(piece);
                        charged = true;
                        // The piece is done: its activation ends in this same critical section.
                        --entry.active;
                    }
                }
                // Without an entry the piece passes: nothing to activate, wait for or charge.
            }
            if (!wait) {
                listener.reset();  // a waiter of our own would only wake itself
                if (charged) {
                    notifier_.notify_all();
                }
                break;
            }
            if (!listener) {
                listen = true;
                continue;
            }
            const auto start = clock_.steady_now();
            const auto result = notifier_.wait_until(*listener, clock_, stop,
                                                     runtime::deadline_after(start, *wait));
            // A notify, the deadline or a stop ends the wait; the time slept is added to the
            // handle's waited_nanos, summed across its workers.
            const auto waited = clock_.steady_now() - start;
            if (waited > nanoseconds::zero()) {
                handle.waited_nanos_.fetch_add(
                    static_cast<std::uint64_t>(
                        std::chrono::duration_cast<nanoseconds>(waited).count()),
                    std::memory_order_relaxed);
            }
            (void)result;  // every outcome looks again; a stop is seen at the top
        }
        remaining -= piece;
    }
    return true;
}

std::optional<std::uint64_t> RateLimiter::global_share(const BandwidthHandle& handle) const {
    std::lock_guard lock(mutex_);
    const std::optional<std::uint64_t> rate = global_.rate();
    const auto it = entries_.find(handle.id_);
    if (!rate || it == entries_.end()) {
        return rate;
    }
    // Example: a global 1 MB/s with one high (4) and two normal (2) downloads gives weights of 8,
    // and the high one gets 500000 bytes/s.
    double weights = 0.0;
    for (const auto& [id, entry] : entries_) {
        weights += entry.weight;
    }
    const double share = static_cast<double>(*rate) * (it->second.weight / weights);
    // A share below one byte/s is raised to 1: a rate of 3 over weights 1 and 4 gives the low one
    // 0.6, returned as 1.
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(share));
}

std::optional<RateLimiter::EntryView> RateLimiter::inspect(const BandwidthHandle& handle) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(handle.id_);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    const Entry& e = it->second;
    return EntryView{e.bucket.tokens(), e.bucket.rate(), e.weight, e.virtual_time, e.active};
}

double RateLimiter::global_tokens() const {
    std::lock_guard lock(mutex_);
    return global_.tokens();
}

double RateLimiter::virtual_clock() const {
    std::lock_guard lock(mutex_);
    return virtual_clock_;
}

std::size_t RateLimiter::downloads() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// ---- registration

BandwidthHandle::~BandwidthHandle() {
    // Runs when the last shared reference goes; removing the entry wakes waiters so the others
    // stop yielding to it.
    limiter_->unregister_download(id_);
}

std::shared_ptr<BandwidthHandle> register_download(const std::shared_ptr<RateLimiter>& limiter,
                                                   std::optional<std::uint64_t> rate,
                                                   std::uint8_t priority) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(limiter->mutex_);
        // Ids only increase, so a removed download's id is not handed to a later entry.
        id = limiter->next_id_++;
        // The entry starts at the current virtual clock with no activation.
        limiter->entries_.emplace(
            id, RateLimiter::Entry{TokenBucket(rate, limiter->clock_.steady_now()),
                                   priority_weight(priority), limiter->virtual_clock_, 0});
    }
    return std::shared_ptr<BandwidthHandle>(new BandwidthHandle(limiter, id));
}

void set_download_priority(const BandwidthHandle& handle, std::uint8_t priority) {
    RateLimiter& limiter = *handle.limiter();
    {
        std::lock_guard lock(limiter.mutex_);
        const auto it = limiter.entries_.find(handle.id());
        if (it != limiter.entries_.end()) {
            it->second.weight = priority_weight(priority);
        }
    }
    limiter.notifier_.notify_all();
}

void set_download_rate(const BandwidthHandle& handle, std::optional<std::uint64_t> rate) {
    RateLimiter& limiter = *handle.limiter();
    {
        std::lock_guard lock(limiter.mutex_);
        const auto it = limiter.entries_.find(handle.id());
        if (it != limiter.entries_.end()) {
            it->second.bucket.set_rate(rate, limiter.clock_.steady_now());
        }
    }
    limiter.notifier_.notify_all();
}

std::expected<void, DownloadError> wait_for_bandwidth(
    const std::shared_ptr<BandwidthHandle>& handle, std::uint64_t bytes, std::stop_token cancel) {
    if (!handle) {
        return {};
    }
    if (!handle->limiter()->acquire(*handle, bytes, std::move(cancel))) {
        return std::unexpected(DownloadError::Canceled{});
    }
    return {};
}

}  // namespace quillo::engine
