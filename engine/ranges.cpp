/*
 * Keeps the shared range state of one ranged transfer and decides which worker fetches what.
 * SegmentTable holds every entry under its own mutex, which each public method takes, so workers
 * claiming chunks, splits and the writer thread's reads never see a half-made change.
 * RangeScheduler holds the stack of returned ranges, each entry's owner and takeover count, and a
 * generation counter under its mutex. It calls into the table only under that mutex, never the
 * other way round, and wakes end-game waiters whenever the generation moves. initial_work and
 * durable_bytes derive the starting state from a stored plan.
 */
#include "engine/ranges.h"

#include <algorithm>
#include <utility>

namespace quillo::engine {

// The received position starts at the durable offset, so bytes already on disk are never requested
// again; no lock is taken because nothing else can see the object yet.
SegmentTable::SegmentTable(const std::vector<store::Segment>& plan) {
    segments_.reserve(plan.size());
    for (const store::Segment& s : plan) {
        segments_.push_back({s.start, s.end_exclusive, s.durable_offset});
    }
}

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
    RangeEntry& entry = segments_.at(segment);
    Claim claim;
    claim.end = entry.end_exclusive;
    // A cursor at or past the current end takes nothing, which happens when a split lowered the
    // end below a chunk still arriving. Example: end 1000, cursor 900, length 256 gives take 100
    // and finished.
    claim.take = entry.end_exclusive > cursor ? std::min(entry.end_exclusive - cursor, length) : 0;
    // max keeps the received position from moving backwards.
    entry.received = std::max(entry.received, cursor + claim.take);
    claim.finished = cursor + claim.take >= entry.end_exclusive;
    return claim;
}

std::uint64_t SegmentTable::request_end(std::size_t segment, std::uint64_t cursor,
                                        std::uint64_t split_minimum) const {
    std::lock_guard lock(mutex_);
    const std::uint64_t end = segments_.at(segment).end_exclusive;
    if (cursor >= end) {
        return end;
    }
    // Example: cursor 0, end 8 MiB, split_minimum 1 MiB gives half 4 MiB and a request ending at 4
    // MiB; at cursor 7.5 MiB the half is 256 KiB, so the request runs to the end.
    const std::uint64_t half = (end - cursor) / 2;
    // A rest whose half is below the split share is never split, so asking for all of it
    // cuts nothing either.
    return half >= std::max<std::uint64_t>(split_minimum, 1) ? cursor + half : end;
}

// The split point comes from the received position, not from where a request began, so it never
// cuts bytes already claimed. Example: received 2 MiB, end 10 MiB, minimum 1 MiB: 8 MiB left, half
// 4 MiB, so the entry ends at 6 MiB and a new entry covers 6 to 10 MiB.
std::optional<RangeAssignment> SegmentTable::split_largest(std::uint64_t minimum) {
    minimum = std::max<std::uint64_t>(minimum, 1);
    std::lock_guard lock(mutex_);
    if (segments_.empty()) {
        return std::nullopt;
    }
    std::size_t best = 0;
    std::uint64_t best_left = 0;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const RangeEntry& s = segments_[i];
        const std::uint64_t left = s.end_exclusive > s.received ? s.end_exclusive - s.received : 0;
        // With >= a later entry with equal bytes left replaces the earlier one; when every entry
        // is finished, best_left stays 0 and the check below returns none.
        if (left >= best_left) {
            best = i;
            best_left = left;
        }
    }
    // 2 × minimum may not fit in 64 bits; compare halves instead.
    if (best_left / 2 < minimum) {
        return std::nullopt;
    }
    return split_at(best, segments_[best].received + best_left / 2);
}

// Example: received 900, end 1000, share 40 splits at 960; a share of 500 is clamped to the 100
// left, so the entry ends at its received position and the new entry holds the whole rest.
std::optional<RangeAssignment> SegmentTable::take_tail(std::size_t segment, std::uint64_t share) {
    std::lock_guard lock(mutex_);
    RangeEntry& entry = segments_.at(segment);
    if (entry.received >= entry.end_exclusive || share == 0) {
        return std::nullopt;
    }
    const std::uint64_t left = entry.end_exclusive - entry.received;
    return split_at(segment, entry.end_exclusive - std::min(share, left));
}

// Callers hold the mutex. Appending rather than inserting keeps every earlier index valid, and the
// new entry's received position is its start, so its first claim starts there.
RangeAssignment SegmentTable::split_at(std::size_t entry, std::uint64_t point) {
    const std::uint64_t old_end = segments_[entry].end_exclusive;
    segments_[entry].end_exclusive = point;
    segments_.push_back(RangeEntry{point, old_end, point});
    return RangeAssignment{segments_.size() - 1, point};
}

std::optional<std::uint64_t> SegmentTable::writer_bounds(
    std::size_t segment, std::vector<std::uint64_t>& cursors) const {
    std::lock_guard lock(mutex_);
    if (segment >= segments_.size()) {
        return std::nullopt;
    }
    // Entries the writer meets for the first time get their start as cursor, since none of their
    // bytes has been written yet.
    while (cursors.size() < segments_.size()) {
        cursors.push_back(segments_[cursors.size()].start);
    }
    return segments_[segment].end_exclusive;
}

// Example: entries 0 to 100 written to 100 and 100 to 200 written to 150; from 0 the first entry
// is complete, so from becomes 100, then the second entry's cursor lifts it to 150, short of 200,
// and 150 is returned.
std::uint64_t SegmentTable::written_prefix(std::uint64_t from,
                                           const std::vector<std::uint64_t>& cursors) const {
    std::lock_guard lock(mutex_);
    // The entries tile the file, so the one holding `from` is where the prefix goes on; it
    // stops inside the first entry that is not written to its end.
    for (;;) {
        const auto owner = std::ranges::find_if(segments_, [from](const RangeEntry& s) {
            return s.start <= from && from < s.end_exclusive;
        });
        // No entry holds `from` at the end of the file; entries left empty by take_tail never
        // match either.
        if (owner == segments_.end()) {
            return from;
        }
        const auto index = static_cast<std::size_t>(owner - segments_.begin());
        const std::uint64_t cursor = index < cursors.size() ? cursors[index] : owner->start;
        // A cursor not past `from` means nothing more is written at this point.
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
        const RangeEntry& s = segments_[i];
        // An entry the writer has not seen is stored with its start as durable offset, so a resume
        // fetches all of it again.
        rows.push_back({s.start, s.end_exclusive, i < cursors.size() ? cursors[i] : s.start});
    }
    return rows;
}

std::vector<RangeEntry> SegmentTable::snapshot() const {
    std::lock_guard lock(mutex_);
    return segments_;
}

// Steady-clock time as a plain integer, so RangeOwner can keep timestamps in atomics.
std::int64_t steady_nanos(base::Clock::SteadyTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::optional<TailTakeover> choose_tail_takeover(std::span<const TailCandidate> candidates,
                                                 double own_speed,
                                                 std::chrono::nanoseconds stall_after) {
    std::optional<TailTakeover> stalled;
    std::uint64_t stalled_left = 0;
    std::optional<TailTakeover> slow;
    double best_gain = std::chrono::duration<double>(kTailGain).count();
    for (const TailCandidate& c : candidates) {
        if (c.left == 0) {
            continue;
        }
        // The shift is capped at 4, so patience grows at most to 16 × stall_after; with
        // stall_after 2 s and one earlier takeover it is 4 s.
        const auto patience =
            stall_after * (std::int64_t{1} << std::min<std::uint32_t>(c.takeovers, 4));
        if (c.waiting >= patience) {
            // Among stalled owners, the one with most left wins, and any stalled choice beats
            // every slow one.
            if (!stalled || c.left > stalled_left) {
                stalled = TailTakeover{c.segment, c.left};
                stalled_left = c.left;
            }
            continue;
        }
        // A taker no faster than the owner gains less than the new request costs.
        if (c.measured < kTailMeasure || c.owner_speed <= 0 || own_speed < 1.5 * c.owner_speed) {
            continue;
        }
        // Split so that both end together: the owner keeps what it receives meanwhile.
        const double left = static_cast<double>(c.left);
        // Example: 10 MB left, owner at 1 MB/s, taker at 3 MB/s: keep = 10 × 1 / 4 = 2.5 MB.
        const double keep = left * c.owner_speed / (c.owner_speed + own_speed);
        // Seconds the owner saves: 10 s alone minus 2.5 s for its kept part gives 7.5 s, above
        // kTailGain, so 7.5 MB is taken.
        const double gain = left / c.owner_speed - keep / c.owner_speed;
        if (gain < best_gain) {
            continue;
        }
        // Raising the bar makes the candidate with the largest gain win; a later equal gain
        // replaces an earlier one.
        best_gain = gain;
        // Too little kept to be worth the owner's answer: take it all (and drop the answer).
        const auto kept = static_cast<std::uint64_t>(keep);
        slow = TailTakeover{c.segment, kept < kTailKeepMinimum ? c.left : c.left - kept};
    }
    return stalled ? stalled : slow;
}

// The worker limit starts equal to the number of workers started.
RangeScheduler::RangeScheduler(SegmentTable& table, std::vector<RangeAssignment> pending,
                               std::uint64_t active_workers,
                               std::atomic<std::uint64_t>& workers_gauge)
    : table_(table),
      workers_gauge_(workers_gauge),
      pending_(std::move(pending)),
      active_workers_(active_workers),
      worker_limit_(active_workers) {}

// Callers hold mutex_; the gauge is set to the count after this worker leaves.
void RangeScheduler::retire_locked() {
    const std::uint64_t active = active_workers_.fetch_sub(1, std::memory_order_relaxed) - 1;
    workers_gauge_.store(active, std::memory_order_relaxed);
}

std::optional<RangeAssignment> RangeScheduler::work_locked() {
    // A returned range is handed out even to a surplus worker; only splitting checks the limit.
    if (!pending_.empty()) {
        const RangeAssignment top = pending_.back();
        pending_.pop_back();
        return top;
    }
    if (active_workers_.load(std::memory_order_relaxed) > worker_limit()) {
        return std::nullopt;
    }
    return table_.split_largest(kStealMinimum);
}

std::optional<RangeAssignment> RangeScheduler::next_range() {
    std::lock_guard lock(mutex_);
    auto work = work_locked();
    if (!work) {
        // A worker that gets no range is counted as gone here, so the caller must end.
        retire_locked();
    }
    return work;
}

RangeScheduler::NextStep RangeScheduler::next_step(const TailView& view) {
    std::lock_guard lock(mutex_);
    if (auto work = work_locked()) {
        return {NextStep::Kind::Work, *work, generation_};
    }
    if (active_workers_.load(std::memory_order_relaxed) > worker_limit()) {
        retire_locked();
        return {NextStep::Kind::Retire, {}, generation_};
    }
    return end_game_locked(view);
}

// snapshot takes the table's mutex under the scheduler's, the allowed order.
RangeScheduler::NextStep RangeScheduler::end_game_locked(const TailView& view) {
    const std::vector<RangeEntry> entries = table_.snapshot();
    const std::int64_t now = steady_nanos(view.now);
    std::vector<TailCandidate> candidates;
    for (std::size_t i = 0; i < owners_.size() && i < entries.size(); ++i) {
        const RangeOwner* owner = owners_[i];
        const RangeEntry& e = entries[i];
        // Only owned entries with bytes still to receive can be taken over.
        if (!owner || e.received >= e.end_exclusive) {
            continue;
        }
        TailCandidate c;
        c.segment = i;
        c.left = e.end_exclusive - e.received;
        const std::int64_t started = owner->attempt_started.load(std::memory_order_relaxed);
        const std::int64_t waiting = owner->waiting_since.load(std::memory_order_relaxed);
        // attempt_started of 0 means no request yet; measured then stays 0, so the speed is never
        // trusted and only a stall can pick this entry.
        c.measured = std::chrono::nanoseconds(started != 0 && now > started ? now - started : 0);
        if (c.measured.count() > 0) {
            c.owner_speed =
                static_cast<double>(owner->attempt_bytes.load(std::memory_order_relaxed)) /
                std::chrono::duration<double>(c.measured).count();
        }
        c.waiting = std::chrono::nanoseconds(
            waiting != RangeOwner::kNotWaiting && now > waiting ? now - waiting : 0);
        c.takeovers = i < takeovers_.size() ? takeovers_[i] : 0;
        candidates.push_back(c);
    }
    if (candidates.empty()) {
        // Nobody receives: nothing can stall later, so waiting would wait for nothing.
        retire_locked();
        return {NextStep::Kind::Retire, {}, generation_};
    }
    if (const auto chosen = choose_tail_takeover(candidates, view.own_speed, view.stall_after)) {
        // The comparison below uses the snapshot's remainder; take_tail itself clamps against the
        // table as it is now.
        const std::uint64_t left =
            entries[chosen->segment].end_exclusive - entries[chosen->segment].received;
        if (auto taken = table_.take_tail(chosen->segment, chosen->share)) {
            // The new entry comes last, after the one it was cut from.
            if (takeovers_.size() <= taken->segment) {
                takeovers_.resize(taken->segment + 1, 0);
            }
            // The cut-off bytes inherit the count plus one, so the next stall of these bytes must
            // last twice as long before another takeover.
            takeovers_[taken->segment] = takeovers_[chosen->segment] + 1;
            // All of it: the owner's answer can bring nothing it may keep.
            if (chosen->share >= left) {
                // The candidate required an owner, so the pointer is set; stopping its waits keeps
                // it from receiving bytes it can no longer keep.
                owners_[chosen->segment]->abort.request_stop();
            }
            ++generation_;
            return {NextStep::Kind::Work, *taken, generation_};
        }
    }
    // Nothing is worth taking over yet; the caller waits with wait_for_change on the returned
    // generation.
    return {NextStep::Kind::Wait, {}, generation_};
}

void RangeScheduler::wait_for_change(std::uint64_t generation, std::chrono::nanoseconds timeout,
                                     std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakes and a change made before the wait began; the stop token
    // ends the wait at once.
    changed_.wait_for(lock, stop, timeout, [&] { return generation_ != generation; });
}

// Entries created by splits can lie beyond the vector, so it grows with null owners.
void RangeScheduler::own(std::size_t segment, RangeOwner* owner) {
    std::lock_guard lock(mutex_);
    if (owners_.size() <= segment) {
        owners_.resize(segment + 1, nullptr);
    }
    owners_[segment] = owner;
}

void RangeScheduler::release(std::size_t segment, const RangeOwner* owner) {
    {
        std::lock_guard lock(mutex_);
        // The owner is cleared only when it is still the caller, so a late release cannot erase a
        // newer owner; the generation moves either way and waiters are notified outside the lock.
        if (segment < owners_.size() && owners_[segment] == owner) {
            owners_[segment] = nullptr;
        }
        ++generation_;
    }
    changed_.notify_all();
}

bool RangeScheduler::return_range(std::size_t segment, std::uint64_t start, std::uint64_t keep) {
    // Example: with 3 workers active and keep 2 the range is accepted and 2 remain; a keep of 0
    // still leaves one worker running.
    keep = std::max<std::uint64_t>(keep, 1);
    {
        std::lock_guard lock(mutex_);
        if (active_workers_.load(std::memory_order_relaxed) <= keep) {
            return false;
        }
        // Pushed on top, so the next worker asking for work gets it before any split.
        pending_.push_back({segment, start});
        retire_locked();
        ++generation_;
    }
    // A worker waiting in the end game takes it up at once.
    changed_.notify_all();
    return true;
}

bool RangeScheduler::over_limit() const {
    // Asked after every chunk by every worker: read without the mutex, which every change of
    // the count holds.
    return active_workers_.load(std::memory_order_relaxed) > worker_limit();
}

// The CAS loop only raises the limit, to at least the new count.
std::optional<RangeAssignment> RangeScheduler::add_worker(std::uint64_t minimum) {
    // Split first, count afterwards: the table's mutex is never taken under ours here, and
    // never ours under the table's anywhere.
    auto added = table_.split_largest(minimum);
    if (added) {
        std::lock_guard lock(mutex_);
        // The limit rises with the count, in the same step: a running worker that read the new
        // count against the old limit would see itself as surplus, hand its range back and
        // retire.
        const std::uint64_t active = active_workers_.fetch_add(1, std::memory_order_relaxed) + 1;
        std::uint64_t limit = worker_limit_.load(std::memory_order_relaxed);
        while (limit < active &&
               !worker_limit_.compare_exchange_weak(limit, active, std::memory_order_relaxed)) {
        }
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
    // The CAS loop only lowers the limit; a limit already at or below the count is left alone.
    while (active < limit &&
           !worker_limit_.compare_exchange_weak(limit, active, std::memory_order_relaxed)) {
    }
}

std::uint64_t RangeScheduler::active_workers() const {
    std::lock_guard lock(mutex_);
    return active_workers_.load(std::memory_order_relaxed);
}

// Example: open segments 0, 2, 3, 5 with 2 workers give initial 0 and 2, and pending 5, 3, whose
// back() hands out 3 first; a worker count above the open count is clamped.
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
        // Segments with nothing durable add 0 instead of wrapping around.
        total += s.durable_offset > s.start ? s.durable_offset - s.start : 0;
    }
    return total;
}

}  // namespace quillo::engine
