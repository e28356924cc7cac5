#pragma once
// The shared bookkeeping of one ranged transfer: which byte ranges exist, how far each has been
// received, which ranges wait for a worker, and how many workers may run.
//
// SegmentTable is the list of ranges. Its entries tile the file; an entry is only ever appended
// (by splitting the largest remaining range, or by the end game) and its end only ever lowered
// (by such a split), so an index stays valid for the whole transfer. Each entry keeps its
// received position (how far the network has delivered the range), not what is durable:
// durability is the writer thread's business, and the store's segments carry that.
//
// RangeScheduler hands ranges to workers. Ranges a worker gave back wait on a LIFO stack and go
// out before anything is split; a finished worker otherwise steals the upper half of the largest
// remaining range, measured from what has been received, so also from inside an answer in
// flight: its worker stops reading at the new end. The worker count shrinks when a worker
// retires or hands back, and grows only through the adaptive controller.
//
// Lock order: the scheduler's mutex before the table's mutex. Both are leaf-short: no I/O and
// no waiting under either. Called from the range workers, the adaptive controller (on the
// transfer's loop) and, for the table, the writer thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "store/segment.h"

namespace quillo::engine {

// Smallest share next_range may split off: ranges are split only while twice this is left.
inline constexpr std::uint64_t kStealMinimum = 1'048'576;

struct RangeAssignment {
    std::size_t segment = 0;
    std::uint64_t start = 0;  // where the worker begins; it fetches up to the segment's end
    friend bool operator==(const RangeAssignment&, const RangeAssignment&) = default;
};

// One entry of the table: its bytes [start, end_exclusive) and how far they were received.
struct RangeEntry {
    std::uint64_t start = 0;
    std::uint64_t end_exclusive = 0;
    std::uint64_t received = 0;
    friend bool operator==(const RangeEntry&, const RangeEntry&) = default;
};

class SegmentTable {
  public:
    // The plan's segments; the received position starts at each durable offset.
    explicit SegmentTable(const std::vector<store::Segment>& plan);
    SegmentTable(const SegmentTable&) = delete;
    SegmentTable& operator=(const SegmentTable&) = delete;

    std::size_t size() const;
    // The entry's current end. An index past the table is a broken invariant (throws).
    std::uint64_t segment_end(std::size_t segment) const;

    // What a worker may keep of a chunk of `length` bytes received at `cursor`: the bytes up to
    // the segment's current end. Raises the received position to cover them.
    struct Claim {
        std::uint64_t take = 0;  // bytes of the chunk that belong to this segment
        std::uint64_t end = 0;   // the segment's end when claimed
        bool finished = false;   // cursor + take reaches that end
    };
    Claim claim(std::size_t segment, std::uint64_t cursor, std::uint64_t length);

    // The end of a request for the entry from `cursor` on: half of what is left while that
    // half is at least `split_minimum` (the smallest share a split takes), else all of it. A
    // split takes the upper half of what is left from the received position, so the first
    // split after a request was sent lands at or beyond its end and cuts nothing short, and
    // a rest too small to split cannot be split at all; only a range split again while the
    // same answer runs loses what is in flight beyond the new end.
    std::uint64_t request_end(std::size_t segment, std::uint64_t cursor,
                              std::uint64_t split_minimum) const;

    // Splits the entry with the most left to receive from its received position (the highest
    // index among equals) at the middle of that, when at least 2 × minimum is left; returns the
    // new upper entry. A worker with an answer open beyond the new end stops there.
    std::optional<RangeAssignment> split_largest(std::uint64_t minimum);

    // The end game: gives the upper `share` bytes of what the entry has not received to a new
    // entry (all of them when the share covers the rest; the entry then ends at its received
    // position). None when nothing is left.
    std::optional<RangeAssignment> take_tail(std::size_t segment, std::uint64_t share);

    // For the writer: grows `cursors` to the table's length with the start of each entry it did
    // not know yet, and returns the entry's current end; none when the index is not in the table.
    std::optional<std::uint64_t> writer_bounds(std::size_t segment,
                                               std::vector<std::uint64_t>& cursors) const;
    // For the writer: the end of the gap-free written prefix of the file, going on from `from`
    // (0, or a value this returned before), where entry i is written up to cursors[i].
    std::uint64_t written_prefix(std::uint64_t from,
                                 const std::vector<std::uint64_t>& cursors) const;
    // Checkpoint rows: every entry with its current bounds and, as durable offset, the cursor
    // the writer has for it (its start when the writer has not seen it yet).
    std::vector<store::Segment> checkpoint_rows(const std::vector<std::uint64_t>& cursors) const;

    std::vector<RangeEntry> snapshot() const;

  private:
    // Ends `entry` at `point` and appends the rest as a new entry, which nothing received yet.
    RangeAssignment split_at(std::size_t entry, std::uint64_t point);

    mutable std::mutex mutex_;
    std::vector<RangeEntry> segments_;
};

// What other workers can see of the worker that works on a range, for the end game. The owner
// writes the figures; any worker reads them.
struct RangeOwner {
    static constexpr std::int64_t kNotWaiting = std::numeric_limits<std::int64_t>::max();
    // Stops the owner's network waits (never its writes): the range was taken from it.
    std::stop_source abort;
    // Steady-clock nanoseconds: when the current request began, and since when the owner has
    // been waiting on the network (for a slot, an answer, a chunk or a retry).
    std::atomic<std::int64_t> attempt_started{0};
    std::atomic<std::int64_t> waiting_since{kNotWaiting};
    std::atomic<std::uint64_t> attempt_bytes{0};
};

std::int64_t steady_nanos(base::Clock::SteadyTime t);

// One range in the end game: how much its owner has left and how it is doing.
struct TailCandidate {
    std::size_t segment = 0;
    std::uint64_t left = 0;
    double owner_speed = 0;               // bytes per second over the owner's current request
    std::chrono::nanoseconds measured{};  // how long that request has run
    std::chrono::nanoseconds waiting{};   // how long the owner has waited on the network
    std::uint32_t takeovers = 0;          // how often this range's bytes were taken over before
};
struct TailTakeover {
    std::size_t segment = 0;
    std::uint64_t share = 0;  // the upper part to take; all that is left drops the owner's answer
};
// Shortest time a request runs before its speed is believed.
inline constexpr std::chrono::milliseconds kTailMeasure{500};
// A takeover must save at least this much time: each costs a request and cuts an answer.
inline constexpr std::chrono::seconds kTailGain{1};
// An owner left with less than this loses all of its range instead.
inline constexpr std::uint64_t kTailKeepMinimum = 64 * 1024;
// Chooses what a free worker measured at `own_speed` takes over, if anything: all of a range
// whose owner has waited on the network for `stall_after` (doubled for each earlier takeover
// of the same bytes, so that a server that is slow to answer every request is not asked again
// and again), else the part of the slowest range that makes both end together, when that
// saves kTailGain.
std::optional<TailTakeover> choose_tail_takeover(std::span<const TailCandidate> candidates,
                                                 double own_speed,
                                                 std::chrono::nanoseconds stall_after);

class RangeScheduler {
  public:
    // `workers_gauge` is the download's published connection count; it mirrors active_workers.
    RangeScheduler(SegmentTable& table, std::vector<RangeAssignment> pending,
                   std::uint64_t active_workers, std::atomic<std::uint64_t>& workers_gauge);
    RangeScheduler(const RangeScheduler&) = delete;
    RangeScheduler& operator=(const RangeScheduler&) = delete;

    // Work for a worker whose range is done: a returned range, else (unless the worker is
    // surplus, then it retires) the upper half of the largest range; none retires the worker.
    std::optional<RangeAssignment> next_range();

    // The same, with the end game: when nothing is worth splitting, the part of another
    // worker's range that a takeover pays for (see choose_tail_takeover), or a wait while some
    // worker still receives (a range that stalls later can still be taken over).
    struct TailView {
        base::Clock::SteadyTime now;
        double own_speed = 0;  // the asking worker's last measured speed, 0 when unknown
        std::chrono::nanoseconds stall_after{};
    };
    struct NextStep {
        enum class Kind { Work, Wait, Retire } kind = Kind::Retire;
        RangeAssignment assignment{};
        std::uint64_t generation = 0;  // for wait_for_change
    };
    NextStep next_step(const TailView& view);
    // Until a range ends or changes hands after `generation`, `timeout` passes or `stop`.
    void wait_for_change(std::uint64_t generation, std::chrono::nanoseconds timeout,
                         std::stop_token stop);
    // A worker works on `segment` from now on / no longer. Only owned ranges are taken over.
    void own(std::size_t segment, RangeOwner* owner);
    void release(std::size_t segment, const RangeOwner* owner);
    // Hands an unfinished range back; accepted (the worker then ends) only while more than
    // max(keep, 1) workers are active.
    bool return_range(std::size_t segment, std::uint64_t start, std::uint64_t keep);
    bool over_limit() const;

    // Adaptive growth: split off one range of at least 2 × minimum and count a new worker.
    std::optional<RangeAssignment> add_worker(std::uint64_t minimum);
    // Publishes active_workers to the gauge (after a batch of add_worker calls).
    void publish_workers();
    // After a throttled hand-back: worker_limit := min(worker_limit, active workers).
    void cap_limit_to_active();

    std::uint64_t active_workers() const;
    std::uint64_t worker_limit() const { return worker_limit_.load(std::memory_order_relaxed); }
    void set_worker_limit(std::uint64_t limit) {
        worker_limit_.store(limit, std::memory_order_relaxed);
    }
    std::uint64_t transfer_received() const {
        return transfer_received_.load(std::memory_order_relaxed);
    }
    void add_received(std::uint64_t bytes) {
        transfer_received_.fetch_add(bytes, std::memory_order_relaxed);
    }
    bool server_throttled() const { return server_throttled_.load(std::memory_order_relaxed); }
    void mark_throttled() { server_throttled_.store(true, std::memory_order_relaxed); }

    SegmentTable& table() { return table_; }

  private:
    void retire_locked();
    std::optional<RangeAssignment> work_locked();
    NextStep end_game_locked(const TailView& view);

    SegmentTable& table_;
    std::atomic<std::uint64_t>& workers_gauge_;
    mutable std::mutex mutex_;
    std::vector<RangeAssignment> pending_;  // top is back()
    // By segment: its owner (null when none) and how often its bytes were taken over.
    std::vector<RangeOwner*> owners_;
    std::vector<std::uint32_t> takeovers_;
    std::uint64_t generation_ = 0;
    std::condition_variable_any changed_;
    // Changed only under mutex_; atomic so that over_limit can read it without the mutex.
    std::atomic<std::uint64_t> active_workers_;
    std::atomic<std::uint64_t> worker_limit_;
    std::atomic<std::uint64_t> transfer_received_{0};
    std::atomic<bool> server_throttled_{false};
};

// The start of a ranged transfer: which plan segments still need bytes, split into the first
// `worker_count` assignments and a pending stack that pops in ascending segment order.
struct InitialWork {
    std::vector<RangeAssignment> initial;
    std::vector<RangeAssignment> pending;
    std::uint64_t remaining = 0;  // bytes missing over all segments
};
InitialWork initial_work(const std::vector<store::Segment>& plan, std::uint64_t worker_count);

// Bytes of the plan already durable: sum of (durable_offset − start).
std::uint64_t durable_bytes(const std::vector<store::Segment>& segments);

}  // namespace quillo::engine
