#include "engine/ranges.h"

#include <algorithm>
#include <utility>

namespace quillo::engine {

SegmentTable::SegmentTable(std::vector<store::Segment> plan) : segments_(std::move(plan)) {}

std::size_t SegmentTable::size() const {
    std::lock_guard lock(mutex_);
    return segments_.size();
}

std::uint64_t SegmentTable::segment_end(std::size_t segment) const {
    std::lock_guard lock(mutex_);
    return segments_.at(segment).end_exclusive;
}

SegmentTable::Claim SegmentTable::claim(std::size_t segment, std::uint64_t cursor,
                                        std::uint64_t length) {
    std::lock_guard lock(mutex_);
    store::Segment& entry = segments_.at(segment);
    Claim claim;
    claim.end = entry.end_exclusive;
    claim.take = entry.end_exclusive > cursor ? std::min(entry.end_exclusive - cursor, length) : 0;
    entry.durable_offset = std::max(entry.durable_offset, cursor + claim.take);
    claim.finished = cursor + claim.take >= entry.end_exclusive;
    return claim;
}

std::uint64_t SegmentTable::request_end(std::size_t segment, std::uint64_t cursor,
                                        std::uint64_t minimum) const {
    std::lock_guard lock(mutex_);
    const std::uint64_t end = segments_.at(segment).end_exclusive;
    if (cursor >= end) {
        return end;
    }
    const std::uint64_t left = end - cursor;
    const std::uint64_t length = std::max({left / 2, minimum, std::uint64_t{1}});
    return length >= left ? end : cursor + length;
}

std::optional<RangeAssignment> SegmentTable::split_largest(std::uint64_t minimum) {
    minimum = std::max<std::uint64_t>(minimum, 1);
    std::lock_guard lock(mutex_);
    if (segments_.empty()) {
        return std::nullopt;
    }
    std::size_t best = 0;
    std::uint64_t best_left = 0;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const store::Segment& s = segments_[i];
        const std::uint64_t left =
            s.end_exclusive > s.durable_offset ? s.end_exclusive - s.durable_offset : 0;
        if (left >= best_left) {
            best = i;
            best_left = left;
        }
    }
    // 2 × minimum may not fit in 64 bits; compare halves instead.
    if (best_left / 2 < minimum) {
        return std::nullopt;
    }
    store::Segment& chosen = segments_[best];
    const std::uint64_t mid = chosen.durable_offset + best_left / 2;
    const std::uint64_t old_end = chosen.end_exclusive;
    chosen.end_exclusive = mid;
    segments_.push_back(store::Segment{mid, old_end, mid});
    return RangeAssignment{segments_.size() - 1, mid};
}

std::optional<std::uint64_t> SegmentTable::writer_bounds(
    std::size_t segment, std::vector<std::uint64_t>& cursors) const {
    std::lock_guard lock(mutex_);
    if (segment >= segments_.size()) {
        return std::nullopt;
    }
    while (cursors.size() < segments_.size()) {
        cursors.push_back(segments_[cursors.size()].start);
    }
    return segments_[segment].end_exclusive;
}

std::uint64_t SegmentTable::written_prefix(std::uint64_t from,
                                           const std::vector<std::uint64_t>& cursors) const {
    std::lock_guard lock(mutex_);
    // The entries tile the file, so the one holding `from` is where the prefix goes on; it
    // stops inside the first entry that is not written to its end.
    for (;;) {
        const auto owner = std::ranges::find_if(segments_, [from](const store::Segment& s) {
            return s.start <= from && from < s.end_exclusive;
        });
        if (owner == segments_.end()) {
            return from;
        }
        const auto index = static_cast<std::size_t>(owner - segments_.begin());
        const std::uint64_t cursor = index < cursors.size() ? cursors[index] : owner->start;
        if (cursor <= from) {
            return from;
        }
        from = cursor;
        if (cursor < owner->end_exclusive) {
            return from;
        }
    }
}

std::vector<store::Segment> SegmentTable::checkpoint_rows(
    const std::vector<std::uint64_t>& cursors) const {
    std::lock_guard lock(mutex_);
    std::vector<store::Segment> rows;
    rows.reserve(segments_.size());
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const store::Segment& s = segments_[i];
        rows.push_back({s.start, s.end_exclusive, i < cursors.size() ? cursors[i] : s.start});
    }
    return rows;
}

std::vector<store::Segment> SegmentTable::snapshot() const {
    std::lock_guard lock(mutex_);
    return segments_;
}

std::optional<RangeAssignment> split_largest_range(SegmentTable& table, std::uint64_t minimum) {
    return table.split_largest(minimum);
}

RangeScheduler::RangeScheduler(SegmentTable& table, std::vector<RangeAssignment> pending,
                               std::uint64_t active_workers,
                               std::atomic<std::uint64_t>& workers_gauge)
    : table_(table),
      workers_gauge_(workers_gauge),
      pending_(std::move(pending)),
      active_workers_(active_workers),
      worker_limit_(active_workers) {}

void RangeScheduler::retire_locked() {
    const std::uint64_t active = active_workers_.fetch_sub(1, std::memory_order_relaxed) - 1;
    workers_gauge_.store(active, std::memory_order_relaxed);
}

std::optional<RangeAssignment> RangeScheduler::next_range() {
    std::lock_guard lock(mutex_);
    if (!pending_.empty()) {
        const RangeAssignment top = pending_.back();
        pending_.pop_back();
        return top;
    }
    if (active_workers_.load(std::memory_order_relaxed) > worker_limit()) {
        retire_locked();
        return std::nullopt;
    }
    if (auto stolen = table_.split_largest(kStealMinimum)) {
        return stolen;
    }
    retire_locked();
    return std::nullopt;
}

bool RangeScheduler::return_range(std::size_t segment, std::uint64_t start, std::uint64_t keep) {
    keep = std::max<std::uint64_t>(keep, 1);
    std::lock_guard lock(mutex_);
    if (active_workers_.load(std::memory_order_relaxed) <= keep) {
        return false;
    }
    pending_.push_back({segment, start});
    retire_locked();
    return true;
}

bool RangeScheduler::over_limit() const {
    // Asked after every chunk by every worker: read without the mutex, which every change of
    // the count holds.
    return active_workers_.load(std::memory_order_relaxed) > worker_limit();
}

std::optional<RangeAssignment> RangeScheduler::add_worker(std::uint64_t minimum) {
    // Split first, count afterwards: the table's mutex is never taken under ours here, and
    // never ours under the table's anywhere.
    auto added = table_.split_largest(minimum);
    if (added) {
        std::lock_guard lock(mutex_);
        active_workers_.fetch_add(1, std::memory_order_relaxed);
    }
    return added;
}

void RangeScheduler::publish_workers() {
    std::lock_guard lock(mutex_);
    workers_gauge_.store(active_workers_.load(std::memory_order_relaxed),
                         std::memory_order_relaxed);
}

void RangeScheduler::cap_limit_to_active() {
    const std::uint64_t active = active_workers();
    std::uint64_t limit = worker_limit_.load(std::memory_order_relaxed);
    while (active < limit &&
           !worker_limit_.compare_exchange_weak(limit, active, std::memory_order_relaxed)) {
    }
}

std::uint64_t RangeScheduler::active_workers() const {
    std::lock_guard lock(mutex_);
    return active_workers_.load(std::memory_order_relaxed);
}

InitialWork initial_work(const std::vector<store::Segment>& plan, std::uint64_t worker_count) {
    InitialWork work;
    std::vector<RangeAssignment> open;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const store::Segment& s = plan[i];
        work.remaining +=
            s.end_exclusive > s.durable_offset ? s.end_exclusive - s.durable_offset : 0;
        if (s.durable_offset < s.end_exclusive) {
            open.push_back({i, s.durable_offset});
        }
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(worker_count, open.size()));
    work.initial.assign(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(n));
    work.pending.assign(open.rbegin(), open.rend() - static_cast<std::ptrdiff_t>(n));
    return work;
}

std::uint64_t durable_bytes(const std::vector<store::Segment>& segments) {
    std::uint64_t total = 0;
    for (const store::Segment& s : segments) {
        total += s.durable_offset > s.start ? s.durable_offset - s.start : 0;
    }
    return total;
}

}  // namespace quillo::engine
