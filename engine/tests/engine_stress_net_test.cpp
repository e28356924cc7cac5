// Seeded random rounds of the ranged transfer against a misbehaving loopback server: random
// connection counts, adaptive on or off, dropped, stalled, throttled and 503 answers, cancels at
// random moments and resumes from a random earlier checkpoint of the same partial file.
//
// Each round's seed is printed with every failure. The rounds of one run use the seeds
// base, base + 1, ...; QUILLO_STRESS_SEED sets the base, so a failing round is replayed on its
// own with QUILLO_STRESS_SEED=<its seed> (the faults are the same, the thread timing is not).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/range_transfer.h"
#include "engine/ranges.h"
#include "engine/tests/units.h"
#include "platform/file.h"
#include "test/support/loopback_server.h"
#include "test/support/sandbox.h"

namespace quillo::engine {
namespace {
// The module's test files share translation units (unity build): this file's names stay apart.
namespace stress {

using namespace std::chrono_literals;
using test::Fault;
using test::LoopbackServer;
using Rows = std::vector<store::Segment>;

constexpr const char* kStressEtag = "\"s1\"";
constexpr const char* kStressLastModified = "Thu, 01 Jan 2015 00:00:00 GMT";
constexpr std::uint32_t kDefaultBaseSeed = 20'260'417;
constexpr int kRounds = 8;
// A run that has not ended by then is stuck: it is cancelled and reported.
constexpr auto kRunLimit = 30s;

std::uint32_t base_seed() {
    if (const char* text = std::getenv("QUILLO_STRESS_SEED"); text != nullptr && *text != '\0') {
        return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
    }
    return kDefaultBaseSeed;
}

std::string rows_text(const Rows& rows) {
    std::string text;
    for (const store::Segment& s : rows) {
        text += "[" + std::to_string(s.start) + "," + std::to_string(s.end_exclusive) + ")@" +
                std::to_string(s.durable_offset) + " ";
    }
    return text;
}

std::string read_range(const std::filesystem::path& path, std::uint64_t offset,
                       std::uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(length, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// Whether the partial file holds the served bytes at [from, to); the first mismatch otherwise.
std::optional<std::string> mismatch(const std::filesystem::path& path, std::string_view served,
                                    std::uint64_t from, std::uint64_t to) {
    const std::string on_disk = read_range(path, from, to - from);
    const std::string_view expected = served.substr(from, to - from);
    if (on_disk == expected) {
        return std::nullopt;
    }
    const auto first = std::mismatch(on_disk.begin(), on_disk.end(), expected.begin());
    return "bytes [" + std::to_string(from) + "," + std::to_string(to) + ") are not the server's" +
           " (file has " + std::to_string(on_disk.size()) + " of them, first wrong at " +
           std::to_string(from + static_cast<std::uint64_t>(first.first - on_disk.begin())) + ")";
}

// Byte ranges as a set of disjoint [start, end) intervals, keyed by start.
class ByteRanges {
  public:
    void add(std::uint64_t from, std::uint64_t to) {
        if (from >= to) {
            return;
        }
        auto it = ranges_.upper_bound(from);
        if (it != ranges_.begin() && std::prev(it)->second >= from) {
            --it;
            from = it->first;
        }
        while (it != ranges_.end() && it->first <= to) {
            to = std::max(to, it->second);
            it = ranges_.erase(it);
        }
        ranges_.emplace(from, to);
    }
    void add(const ByteRanges& other) {
        for (const auto& [from, to] : other.ranges_) {
            add(from, to);
        }
    }
    bool covers(std::uint64_t from, std::uint64_t to) const {
        if (from >= to) {
            return true;
        }
        auto it = ranges_.upper_bound(from);
        return it != ranges_.begin() && std::prev(it)->second >= to;
    }
    void cut_at(std::uint64_t length) {
        ByteRanges kept;
        for (const auto& [from, to] : ranges_) {
            kept.add(from, std::min(to, length));
        }
        *this = std::move(kept);
    }

  private:
    std::map<std::uint64_t, std::uint64_t> ranges_;
};

// What a crash would leave of the partial file: only bytes whose write had returned before a
// sync began are synced. The files of one run (the plan's and its duplicates) share one.
class SyncLedger {
  public:
    void written(std::uint64_t from, std::uint64_t to) {
        std::lock_guard lock(mutex_);
        unsynced_.add(from, to);
    }
    // Returns what the sync that is about to begin makes durable.
    ByteRanges sync_begins() {
        std::lock_guard lock(mutex_);
        return std::exchange(unsynced_, {});
    }
    void sync_ended(const ByteRanges& made_durable) {
        std::lock_guard lock(mutex_);
        synced_.add(made_durable);
    }
    void cut_at(std::uint64_t length) {
        std::lock_guard lock(mutex_);
        synced_.cut_at(length);
        unsynced_.cut_at(length);
    }
    bool synced(std::uint64_t from, std::uint64_t to) const {
        std::lock_guard lock(mutex_);
        return synced_.covers(from, to);
    }

  private:
    mutable std::mutex mutex_;
    ByteRanges synced_;
    ByteRanges unsynced_;
};

// The partial file, telling the ledger what was written and synced.
class LedgerFile final : public platform::File {
  public:
    LedgerFile(std::unique_ptr<platform::File> inner, std::shared_ptr<SyncLedger> ledger)
        : inner_(std::move(inner)), ledger_(std::move(ledger)) {}

    platform::IoResult<void> write_all_at(std::span<const std::byte> data,
                                          std::uint64_t offset) override {
        auto written = inner_->write_all_at(data, offset);
        if (written) {
            ledger_->written(offset, offset + data.size());
        }
        return written;
    }
    platform::IoResult<std::size_t> read_at(std::span<std::byte> buffer,
                                            std::uint64_t offset) override {
        return inner_->read_at(buffer, offset);
    }
    platform::IoResult<void> sync_data() override {
        const ByteRanges covered = ledger_->sync_begins();
        auto synced = inner_->sync_data();
        if (synced) {
            ledger_->sync_ended(covered);
        }
        return synced;
    }
    platform::IoResult<std::uint64_t> length() override { return inner_->length(); }
    platform::IoResult<void> set_length(std::uint64_t length) override {
        auto cut = inner_->set_length(length);
        ledger_->cut_at(length);
        return cut;
    }
    platform::IoResult<std::unique_ptr<platform::File>> duplicate() override {
        auto copy = inner_->duplicate();
        if (!copy) {
            return std::unexpected(copy.error());
        }
        return std::make_unique<LedgerFile>(std::move(*copy), ledger_);
    }
    platform::IoResult<platform::FileIdentity> identity() override { return inner_->identity(); }

  private:
    std::unique_ptr<platform::File> inner_;
    std::shared_ptr<SyncLedger> ledger_;
};

// Holds every checkpoint against the partial file when it is recorded: once persist_progress
// returns, a resume trusts the rows, so a row that claims bytes the file lacks is caught here,
// before a later write could fill the hole. Each run gets a sink of its own.
//
// Checked per checkpoint: the rows tile [0, size) (sorted by start: from 0, no gap, no
// overlap, to the size) with start <= durable_offset <= end; the row with a given start never
// lowers its durable offset, unless a split lowered its end below the earlier durable offset;
// [start, durable_offset) of every row was synced (the ledger), and holds the served bytes.
// Bytes a checkpoint of this run already read are not read again.
class CheckingSink final : public DownloadSink {
  public:
    // `served` is the whole file as the server has it; it outlives the sink.
    CheckingSink(std::filesystem::path partial, std::string_view served,
                 std::shared_ptr<const SyncLedger> ledger)
        : partial_(std::move(partial)),
          served_(served),
          size_(served.size()),
          ledger_(std::move(ledger)) {}

    std::expected<void, IoError> persist_plan(const DownloadPlan&) override { return {}; }
    std::expected<void, IoError> persist_progress(const Rows& rows) override {
        std::lock_guard lock(mutex_);
        checkpoints_.push_back(rows);
        check(rows);
        return {};
    }
    std::expected<void, IoError> persist_finalizing(const std::filesystem::path&) override {
        return {};
    }

    std::vector<Rows> checkpoints() const {
        std::lock_guard lock(mutex_);
        return checkpoints_;
    }
    std::vector<std::string> problems() const {
        std::lock_guard lock(mutex_);
        return problems_;
    }

  private:
    void problem(const Rows& rows, const std::string& what) {
        if (problems_.size() < 20) {
            problems_.push_back("checkpoint " + std::to_string(checkpoints_.size()) + ": " + what +
                                "; rows " + rows_text(rows));
        }
    }

    void check(const Rows& rows) {
        Rows sorted = rows;
        std::ranges::sort(sorted, {}, &store::Segment::start);
        std::uint64_t expected_start = 0;
        for (const store::Segment& s : sorted) {
            if (s.start != expected_start) {
                problem(rows, (s.start < expected_start ? "rows overlap at " : "gap before ") +
                                  std::to_string(s.start));
            }
            if (s.durable_offset < s.start || s.durable_offset > s.end_exclusive) {
                problem(rows, "durable offset outside its row at " + std::to_string(s.start));
            }
            expected_start = std::max(expected_start, s.end_exclusive);
        }
        if (expected_start != size_) {
            problem(rows, "rows end at " + std::to_string(expected_start));
        }
        for (const store::Segment& s : rows) {
            if (const auto before = last_.find(s.start); before != last_.end()) {
                const store::Segment& was = before->second;
                if (s.durable_offset < was.durable_offset &&
                    s.end_exclusive >= was.durable_offset) {
                    problem(rows, "durable offset of the row at " + std::to_string(s.start) +
                                      " went back from " + std::to_string(was.durable_offset));
                }
            }
            last_[s.start] = s;
            if (!ledger_->synced(s.start, s.durable_offset)) {
                problem(rows, "the row at " + std::to_string(s.start) +
                                  " claims bytes that no sync had covered");
            }
            std::uint64_t& verified = verified_.try_emplace(s.start, s.start).first->second;
            const std::uint64_t to = std::min(s.durable_offset, size_);
            if (to > verified) {
                if (auto wrong = mismatch(partial_, served_, verified, to)) {
                    problem(rows, *wrong);
                }
                verified = to;
            }
        }
    }

    const std::filesystem::path partial_;
    const std::string_view served_;
    const std::uint64_t size_;
    const std::shared_ptr<const SyncLedger> ledger_;
    mutable std::mutex mutex_;
    std::vector<Rows> checkpoints_;
    std::vector<std::string> problems_;
    std::map<std::uint64_t, store::Segment> last_;     // by start: the row as last recorded
    std::map<std::uint64_t, std::uint64_t> verified_;  // by start: checked up to here
};

std::uint64_t pick(std::mt19937_64& rng, std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
}
bool chance(std::mt19937_64& rng, double p) {
    return std::bernoulli_distribution(p)(rng);
}

// One run of transfer_body as a round draws it.
struct RunShape {
    std::uint64_t workers = 1;
    bool adaptive = false;
    std::uint64_t rate_limit = 0;  // per answer, bytes per second; 0 is unlimited
    std::vector<Fault> faults;
    std::optional<std::chrono::milliseconds> cancel_after;
    std::chrono::milliseconds release_every{50};
};

std::string fault_text(const Fault& f) {
    std::string text;
    switch (f.kind) {
        case Fault::Kind::DropAfter:
            text = "drop after " + std::to_string(f.bytes);
            break;
        case Fault::Kind::Stall:
            text = "stall after " + std::to_string(f.bytes);
            break;
        case Fault::Kind::Status:
            text = std::to_string(f.status) + " Retry-After " + f.text;
            break;
        case Fault::Kind::Throttle:
            text = "throttle " + std::to_string(f.bytes) + "/s";
            break;
        default:
            text = "other";
            break;
    }
    if (f.range_start) {
        text += " at " + std::to_string(*f.range_start);
    }
    return text;
}

std::string shape_text(const RunShape& shape) {
    std::string text = std::to_string(shape.workers) + " workers" +
                       (shape.adaptive ? ", adaptive" : "") +
                       (shape.rate_limit ? ", " + std::to_string(shape.rate_limit) + " B/s" : "");
    for (const Fault& f : shape.faults) {
        text += ", " + fault_text(f);
    }
    if (shape.cancel_after) {
        text += ", cancel after " + std::to_string(shape.cancel_after->count()) + " ms";
    }
    return text + ", stalls released every " + std::to_string(shape.release_every.count()) + " ms";
}

// Fewer faults than attempts per range: no range can run out of attempts, so such a run
// must succeed unless it is cancelled.
constexpr std::size_t kHarmlessFaults = 4;

RunShape draw_shape(std::mt19937_64& rng, std::uint64_t size, const Rows& rows, bool may_cancel) {
    RunShape shape;
    shape.workers = pick(rng, 1, 16);
    shape.adaptive = chance(rng, 0.5);
    if (chance(rng, 0.4)) {
        // Slow enough that cancels and stalls meet answers in flight, fast enough that one
        // connection still gets the whole file within a second.
        shape.rate_limit = pick(rng, 2 * size, 4 * size);
    }
    std::vector<std::uint64_t> open_starts;
    for (const store::Segment& s : rows) {
        if (s.durable_offset < s.end_exclusive) {
            open_starts.push_back(s.durable_offset);
        }
    }
    if (!open_starts.empty() && chance(rng, 0.15)) {
        // Failures without a byte, more than one range may have: the run fails unless the
        // range is handed to another worker in time.
        const std::uint64_t at = open_starts[pick(rng, 0, open_starts.size() - 1)];
        for (int i = 0; i < 6; ++i) {
            const Fault f = chance(rng, 0.5) ? Fault::status_code(503, "0") : Fault::drop_after(0);
            shape.faults.push_back(f.for_range_start(at));
        }
    }
    const std::size_t faults = !shape.faults.empty() ? 0
                               : chance(rng, 0.15)   ? pick(rng, kHarmlessFaults + 1, 8)
                                                     : pick(rng, 0, kHarmlessFaults);
    for (std::size_t i = 0; i < faults; ++i) {
        Fault f;
        switch (pick(rng, 0, 3)) {
            case 0:
                f = Fault::drop_after(pick(rng, 0, 512 * 1024));
                break;
            case 1:
                f = Fault::stall_after(pick(rng, 0, 512 * 1024));
                break;
            case 2:
                f = Fault::status_code(503, "0");
                break;
            default:
                // A request is at most half the file (or 2 MiB): half a second at this rate.
                f = Fault::throttle(
                    pick(rng, std::max(size, 8 * MiB), 2 * std::max(size, 8 * MiB)));
                break;
        }
        if (!open_starts.empty() && chance(rng, 0.5)) {
            f = f.for_range_start(open_starts[pick(rng, 0, open_starts.size() - 1)]);
        }
        shape.faults.push_back(f);
    }
    if (may_cancel && chance(rng, 0.35)) {
        shape.cancel_after = std::chrono::milliseconds(pick(rng, 0, 150));
    }
    shape.release_every = std::chrono::milliseconds(pick(rng, 10, 150));
    return shape;
}

// What one run left behind.
struct RunOutcome {
    std::expected<void, DownloadError> result;
    bool cancelled = false;
    bool stuck = false;
    std::uint64_t missing_at_start = 0;
    std::uint64_t received_at_start = 0;
    std::uint64_t received_at_end = 0;
    std::vector<Rows> checkpoints;
    std::vector<std::string> problems;
};

// A file of generated bytes, its partial file in a sandbox, and an engine with quick
// back-offs and frequent checkpoints, so that a round of a few hundred milliseconds makes
// dozens of them and the adaptive count takes several steps.
struct StressRound {
    StressRound(std::uint64_t size_, std::uint32_t body_seed_)
        : size(size_),
          body_seed(body_seed_),
          served(LoopbackServer::body(body_seed, 0, size)),
          partial(sandbox / "file.bin.quillo-part") {
        config.retry_base = 1ms;
        config.retry_max = 4ms;
        config.read_timeout = 5s;
        config.checkpoint_interval = 5ms;
        config.checkpoint_bytes = 256 * 1024;
        config.adaptive_period = 60ms;
        config.split_min_size = 4 * MiB;
        config.min_segment = 1 * MiB;
        // The loopback server's listen queue holds six connections not yet accepted; more
        // connecting at once wait a second for the SYN to be sent again, which would be most
        // of a round's time. Workers beyond six wait for a slot while holding their ranges.
        config.per_host_connections = 6;
    }

    // Every run fetches the file under a path of its own: faults that one run left untaken
    // never reach the next.
    RunOutcome run(const std::string& path, const Rows& segments,
                   std::unique_ptr<platform::File> file, const RunShape& shape) {
        server.serve(path, {.size = size,
                            .seed = body_seed,
                            .etag = kStressEtag,
                            .last_modified = kStressLastModified,
                            .rate_limit = shape.rate_limit});
        for (const Fault& f : shape.faults) {
            server.push_fault(path, f);
        }
        DownloadPlan plan;
        plan.total_bytes = size;
        plan.final_url = server.url(path);
        plan.name = "file.bin";
        plan.partial_path = partial;
        plan.segments = segments;
        plan.strong_etag = kStressEtag;
        // What the plan calls durable was synced by an earlier run.
        auto ledger = std::make_shared<SyncLedger>();
        for (const store::Segment& s : segments) {
            ledger->written(s.start, s.durable_offset);
        }
        ledger->sync_ended(ledger->sync_begins());
        plan.file = std::make_unique<LedgerFile>(std::move(file), ledger);
        ProbeResult probe{.total = size,
                          .final_url = *net::Url::parse(server.url(path)),
                          .strong_etag = kStressEtag,
                          .last_modified = kStressLastModified};

        auto sink = std::make_shared<CheckingSink>(partial, served, ledger);
        auto progress = std::make_shared<TransferProgress>();
        RunOutcome outcome;
        outcome.missing_at_start = size - durable_bytes(segments);
        // As the driver does: what is durable counts as received from the start.
        outcome.received_at_start = durable_bytes(segments);
        progress->received.store(outcome.received_at_start);
        runtime::CancellationToken cancel;
        TransferJob job;
        job.workers = shape.workers;
        job.adaptive = shape.adaptive;
        auto made = create_engine(config);
        EXPECT_TRUE(made.has_value());
        job.engine = std::make_shared<Engine>(std::move(*made));
        job.sink = sink;
        job.progress = progress;
        job.cancel = cancel;

        auto running =
            std::async(std::launch::async, [&] { return transfer_body(job, plan, probe); });
        const auto began = std::chrono::steady_clock::now();
        const auto cancel_at = began + shape.cancel_after.value_or(kRunLimit);
        auto next_release = began + shape.release_every;
        while (running.wait_until(outcome.cancelled ? next_release
                                                    : std::min(next_release, cancel_at)) !=
               std::future_status::ready) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_release) {
                server.release_stalls();
                next_release = now + shape.release_every;
            }
            if (!outcome.cancelled && now >= cancel_at) {
                outcome.stuck = now - began >= kRunLimit;
                outcome.cancelled = true;
                cancel.cancel();
            }
        }
        outcome.result = running.get();
        server.release_stalls();
        outcome.received_at_end = progress->received.load();
        outcome.checkpoints = sink->checkpoints();
        outcome.problems = sink->problems();
        return outcome;
    }

    LoopbackServer server;
    std::uint64_t size;
    std::uint32_t body_seed;
    // The whole file, made once: the checks compare slices of it.
    std::string served;
    test::Sandbox sandbox;
    std::filesystem::path partial;
    EngineConfig config;
};

// What holds after every run, whatever its shape.
void check_run(const StressRound& round, const RunShape& shape, const RunOutcome& run) {
    for (const std::string& p : run.problems) {
        ADD_FAILURE() << p;
    }
    EXPECT_FALSE(run.stuck) << "the run did not end within " << kRunLimit.count() << " s";
    // Every byte the workers count is claimed from the segment table, which hands out each
    // byte below a row's end once; so what they count never exceeds what was missing, and a
    // finished run counted exactly that.
    const std::uint64_t counted = run.received_at_end - run.received_at_start;
    EXPECT_LE(counted, run.missing_at_start) << "bytes counted twice";
    if (run.result) {
        EXPECT_EQ(counted, run.missing_at_start);
        EXPECT_EQ(run.received_at_end, round.size);
        EXPECT_EQ(std::filesystem::file_size(round.partial), round.size);
        if (auto wrong = mismatch(round.partial, round.served, 0, round.size)) {
            ADD_FAILURE() << "a successful run left a file that is not the server's: " << *wrong;
        }
        if (run.missing_at_start > 0) {
            EXPECT_FALSE(run.checkpoints.empty());
        }
        if (!run.checkpoints.empty()) {
            for (const store::Segment& s : run.checkpoints.back()) {
                EXPECT_EQ(s.durable_offset, s.end_exclusive)
                    << "the last checkpoint of a finished run: "
                    << rows_text(run.checkpoints.back());
            }
        }
        return;
    }
    const DownloadError& error = run.result.error();
    if (shape.faults.size() <= kHarmlessFaults) {
        if (run.cancelled) {
            EXPECT_TRUE(error.is<DownloadError::Canceled>()) << format_download_error(error);
        } else {
            ADD_FAILURE() << "a run with " << shape.faults.size()
                          << " faults and no cancel failed: " << format_download_error(error);
        }
    }
    // After whatever later writes did, the last checkpoint still holds: the file only gains.
    if (!run.checkpoints.empty()) {
        for (const store::Segment& s : run.checkpoints.back()) {
            if (s.durable_offset > s.start) {
                if (auto wrong = mismatch(round.partial, round.served, s.start, s.durable_offset)) {
                    ADD_FAILURE() << "after the run, the last checkpoint: " << *wrong;
                }
            }
        }
    }
}

void spoil_beyond_durable(const StressRound& round, const Rows& rows) {
    std::fstream file(round.partial, std::ios::binary | std::ios::in | std::ios::out);
    for (const store::Segment& s : rows) {
        if (s.durable_offset >= s.end_exclusive) {
            continue;
        }
        std::string wrong(
            round.served.substr(s.durable_offset, s.end_exclusive - s.durable_offset));
        for (char& c : wrong) {
            c = static_cast<char>(~c);
        }
        file.seekp(static_cast<std::streamoff>(s.durable_offset));
        file.write(wrong.data(), static_cast<std::streamsize>(wrong.size()));
    }
    ASSERT_TRUE(file.good());
}

// One round: a fresh download, maybe cancelled, then (always when it did not finish, and
// every other time when it did) a resume from one of its checkpoints picked at random, on the
// same partial file, which must finish unless too many faults are drawn.
void stress_round(std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    // Half the rounds small, for time; all large enough that ranges are split.
    const std::uint64_t size =
        pick(rng, 3 * MiB, chance(rng, 0.5) ? 8 * MiB : 24 * MiB) + pick(rng, 0, 4095);
    StressRound round(size, static_cast<std::uint32_t>(rng()));
    SCOPED_TRACE("size " + std::to_string(size));

    const Rows fresh = even_segment_bounds(size, pick(rng, 1, 16));
    const RunShape first = draw_shape(rng, size, fresh, true);
    SCOPED_TRACE("first run: " + shape_text(first) + "; plan " + rows_text(fresh));
    auto created = platform::system_file_system().create_new(round.partial);
    ASSERT_TRUE(created.has_value());
    const RunOutcome run = round.run("/first.bin", fresh, std::move(*created), first);
    check_run(round, first, run);

    if (run.result && chance(rng, 0.5)) {
        return;
    }
    // The plan's own rows stand for a checkpoint when none was recorded.
    Rows resumed =
        run.checkpoints.empty() ? fresh : run.checkpoints[pick(rng, 0, run.checkpoints.size() - 1)];
    // As a saved plan comes back for a resume: ordered by start.
    std::ranges::sort(resumed, {}, &store::Segment::start);
    // Bytes past the durable offsets may have been lost in a crash: wrong ones stand in for
    // them, so that a checkpoint of the resumed run cannot pass on bytes the first run wrote.
    spoil_beyond_durable(round, resumed);
    const RunShape second = draw_shape(rng, size, resumed, false);
    SCOPED_TRACE("resumed run: " + shape_text(second) + "; plan " + rows_text(resumed));
    auto reopened = platform::system_file_system().open_existing(round.partial);
    ASSERT_TRUE(reopened.has_value());
    check_run(round, second, round.run("/resumed.bin", resumed, std::move(*reopened), second));
}

TEST(EngineStress, RandomRoundsOfFaultsCancelsAndResumesKeepEveryCheckpointTrue) {
    const std::uint32_t base = base_seed();
    for (int i = 0; i < kRounds; ++i) {
        const std::uint32_t seed = base + static_cast<std::uint32_t>(i);
        SCOPED_TRACE("seed " + std::to_string(seed) +
                     " (replay: QUILLO_STRESS_SEED=" + std::to_string(seed) + ")");
        stress_round(seed);
    }
}

}  // namespace stress
}  // namespace
}  // namespace quillo::engine
