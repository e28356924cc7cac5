#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/os_error.h"
#include "engine/bandwidth.h"
#include "engine/range_transfer.h"
#include "engine/ranges.h"
#include "engine/tests/fake_sink.h"
#include "platform/fault_file_system.h"
#include "test/support/loopback_server.h"
#include "test/support/sandbox.h"
#include "engine/tests/units.h"

namespace quillo::engine {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::LoopbackServer;
constexpr const char* kEtag = "\"v1\"";
constexpr const char* kLastModified = "Wed, 21 Oct 2015 07:28:00 GMT";

// A loopback server with one file, an engine with a quick back-off, and a plan for the file
// whose partial file lives in a sandbox.
struct TransferFixture {
    explicit TransferFixture(test::Resource resource, platform::FileSystem* files = nullptr,
                             std::function<void(EngineConfig&)> tune = {})
        : size(resource.size),
          seed(resource.seed),
          fs(files ? *files : platform::system_file_system()) {
        server.serve("/file.bin", std::move(resource));
        EngineConfig config;
        config.retry_base = 1ms;
        config.retry_max = 4ms;
        if (tune) {
            tune(config);
        }
        auto made = create_engine(config);
        EXPECT_TRUE(made.has_value());
        engine = std::make_shared<Engine>(std::move(*made));
    }

    DownloadPlan plan(std::uint64_t segments, std::optional<std::uint64_t> total) {
        DownloadPlan p;
        p.total_bytes = total;
        p.final_url = server.url("/file.bin");
        p.name = "file.bin";
        p.partial_path = sandbox / "file.bin.quillo-part";
        if (total && segments > 0) {
            p.segments = even_segment_bounds(*total, segments);
        }
        p.strong_etag = kEtag;
        auto file = fs.create_new(p.partial_path);
        EXPECT_TRUE(file.has_value());
        p.file = std::move(*file);
        return p;
    }
    ProbeResult probe(std::optional<std::uint64_t> total) {
        return ProbeResult{.total = total,
                           .final_url = *net::Url::parse(server.url("/file.bin")),
                           .strong_etag = kEtag,
                           .last_modified = kLastModified};
    }
    TransferJob job(std::uint64_t workers) {
        TransferJob j;
        j.workers = workers;
        j.engine = engine;
        j.sink = sink;
        j.progress = progress;
        j.cancel = cancel;
        j.clock = clock;
        return j;
    }
    std::expected<void, DownloadError> run(std::uint64_t workers, std::uint64_t segments) {
        DownloadPlan p = plan(segments, size);
        TransferJob j = job(workers);
        ProbeResult probe_result = probe(size);
        return transfer_body(j, p, probe_result);
    }
    // Runs the transfer on a thread of its own, for tests that act while it runs.
    std::future<std::expected<void, DownloadError>> start(std::uint64_t workers,
                                                          std::uint64_t segments) {
        return std::async(std::launch::async,
                          [this, workers, segments] { return run(workers, segments); });
    }
    bool file_is_whole() const {
        return sandbox.read_file("file.bin.quillo-part") == LoopbackServer::body(seed, 0, size);
    }
    std::vector<std::string> ranges_asked() const {
        std::vector<std::string> ranges;
        for (const auto& r : server.requests_for("/file.bin")) {
            ranges.push_back(r.header("Range").value_or("none"));
        }
        return ranges;
    }

    std::uint64_t size;
    std::uint32_t seed;
    platform::FileSystem& fs;
    LoopbackServer server;
    test::Sandbox sandbox;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
    runtime::CancellationToken cancel;
    const base::Clock* clock = &base::system_clock();
};

std::string text(const std::expected<void, DownloadError>& result) {
    return result ? "success" : format_download_error(result.error());
}

TEST(RangeTransfer, SixteenWorkersWriteAByteIdenticalFileAndCheckpointEverything) {
    TransferFixture f({.size = 48 * MiB + 123, .seed = 7});
    const auto result = f.run(16, 16);
    ASSERT_TRUE(result) << text(result);
    EXPECT_TRUE(f.file_is_whole());
    EXPECT_EQ(f.progress->received.load(), f.size);
    const auto checkpoints = f.sink->checkpoints();
    ASSERT_FALSE(checkpoints.empty());
    std::uint64_t covered = 0;
    for (const store::Segment& s : checkpoints.back()) {
        EXPECT_EQ(s.durable_offset, s.end_exclusive);
        covered += s.end_exclusive - s.start;
    }
    EXPECT_EQ(covered, f.size);
    for (const auto& r : f.server.requests_for("/file.bin")) {
        EXPECT_EQ(r.header("If-Range"), kEtag);
        EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    }
}

TEST(RangeTransfer, FewWorkersStealUntilTheEnd) {
    TransferFixture f({.size = 24 * MiB, .seed = 3});
    const auto result = f.run(2, 6);
    ASSERT_TRUE(result) << text(result);
    EXPECT_TRUE(f.file_is_whole());
    // Pending segments first, then splits of what is left.
    EXPECT_GE(f.server.requests_for("/file.bin").size(), 6u);
}

TEST(RangeTransfer, ADroppedConnectionIsAskedAgainFromTheCursor) {
    TransferFixture f({.size = 4 * MiB, .seed = 1});
    f.server.push_fault("/file.bin", Fault::drop_after(300'000));
    const auto result = f.run(1, 1);
    ASSERT_TRUE(result) << text(result);
    EXPECT_TRUE(f.file_is_whole());
    // Each request asks for half of what is left, or all of a rest too small to split: the
    // retry goes on at the cursor, and the rest follows in a request of its own.
    EXPECT_EQ(f.ranges_asked(), (std::vector<std::string>{"bytes=0-2097151", "bytes=300000-2247151",
                                                           "bytes=2247152-4194303"}));
}

// Two workers on a slow server: the second one's range keeps failing, so it gives the range to
// the first, which takes it up after its own.
TEST(RangeTransfer, FailingRangesAreHandedToAnotherWorker) {
    struct Case {
        const char* name;
        Fault fault;
        int failures;
    };
    const Case cases[] = {
        {"five failures without a byte", Fault::status_code(500), 5},
        // A worker that kept the range would wait out the hour instead of handing it over.
        {"a throttled answer", Fault::status_code(503, "3600"), 1},
    };
    for (const Case& c : cases) {
        TransferFixture f({.size = 16 * MiB, .seed = 16, .rate_limit = 16 * MiB});
        for (int i = 0; i < c.failures; ++i) {
            f.server.push_fault("/file.bin", c.fault.for_range_start(8 * MiB));
        }
        auto running = f.start(2, 2);
        const bool ended = running.wait_for(20s) == std::future_status::ready;
        if (!ended) {
            f.cancel.cancel();
        }
        ASSERT_TRUE(ended) << c.name << ": the failing range was not handed over";
        const auto result = running.get();
        ASSERT_TRUE(result) << c.name << ": " << text(result);
        EXPECT_TRUE(f.file_is_whole()) << c.name;
        std::size_t second_range = 0;
        for (const std::string& range : f.ranges_asked()) {
            second_range += range == "bytes=8388608-12582911" ? 1 : 0;
        }
        EXPECT_EQ(second_range, static_cast<std::size_t>(c.failures) + 1) << c.name;
    }
}

TEST(RangeTransfer, TheOnlyWorkerGivesUpAfterTheLastAttempt) {
    TransferFixture f({.size = 2 * MiB, .seed = 18});
    for (int i = 0; i < 6; ++i) {
        f.server.push_fault("/file.bin", Fault::status_code(500));
    }
    EXPECT_EQ(text(f.run(1, 1)), "server returned HTTP 500");
    EXPECT_EQ(f.server.requests_for("/file.bin").size(), 5u);
}

TEST(RangeTransfer, AnswersThatEndTheTransfer) {
    struct Case {
        const char* name;
        Fault fault;
        std::string error;
    };
    const Case cases[] = {
        {"200 with another ETag", Fault::change_etag("\"v2\""),
         "the file changed on the server: ETag changed"},
        {"wrong Content-Range", Fault::wrong_content_range(1),
         "the file changed on the server: unexpected Content-Range"},
        {"extra bytes", Fault::extra_bytes(10),
         "the file changed on the server: server sent more bytes than requested"},
        {"gzip", Fault::gzip(), "server sent unsupported content encoding 'gzip'"},
        {"404", Fault::status_code(404), "file is not available on the server (HTTP 404)"},
    };
    for (const Case& c : cases) {
        TransferFixture f({.size = 2 * MiB, .seed = 2});
        f.server.push_fault("/file.bin", c.fault);
        const auto result = f.run(1, 1);
        EXPECT_EQ(text(result), c.error) << c.name;
        EXPECT_EQ(f.server.requests_for("/file.bin").size(), 1u) << c.name;
    }
}

TEST(RangeTransfer, AWholeFileAnswerFallsBackToOneStream) {
    TransferFixture f({.size = 3 * MiB, .seed = 4});
    f.server.push_fault("/file.bin", Fault::ignore_range());
    const auto result = f.run(4, 4);
    ASSERT_TRUE(result) << text(result);
    EXPECT_TRUE(f.file_is_whole());
    const auto plans = f.sink->plans();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_TRUE(plans[0].segments.empty());
    EXPECT_EQ(plans[0].strong_etag, std::nullopt);
    EXPECT_EQ(f.progress->received.load(), f.size);
    EXPECT_EQ(f.progress->workers.load(), 1u);
    // One plain GET; the canceled workers' range requests may reach the server after it.
    const auto asked = f.ranges_asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "none"), 1) << ::testing::PrintToString(asked);
}

// The plan without segments is saved before the file is cut: a crash between the two must
// never leave a saved plan that claims bytes the file no longer has.
TEST(RangeTransfer, TheFallBackSavesItsPlanBeforeItCutsTheFile) {
    platform::FaultFileSystem faults;
    TransferFixture f({.size = 3 * MiB, .seed = 4}, &faults);
    f.server.push_fault("/file.bin", Fault::ignore_range());
    faults.arm(platform::FaultOp::SetLength, {.errnum = EIO});
    const auto result = f.run(4, 4);
    EXPECT_EQ(text(result), "file error: " + base::os_error_text(EIO));
    const auto plans = f.sink->plans();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_TRUE(plans[0].segments.empty());
    EXPECT_EQ(plans[0].strong_etag, std::nullopt);
}

TEST(RangeTransfer, FirstErrorWinsAndTheOtherWorkersStop) {
    TransferFixture f({.size = 64 * MiB, .seed = 5, .rate_limit = 4 * MiB});
    f.server.push_fault("/file.bin", Fault::status_code(403).for_range_start(48 * MiB));
    const auto started = std::chrono::steady_clock::now();
    const auto result = f.run(4, 4);
    EXPECT_EQ(text(result), "access denied by server (HTTP 403); sign-in may be required");
    // The three throttled workers would need 4 s for their ranges; they were stopped instead.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(RangeTransfer, AdaptiveCountAddsAWorkerThatTakesHalfTheRange) {
    base::FakeClock clock;
    TransferFixture f({.size = 24 * MiB, .seed = 15, .rate_limit = 8 * MiB});
    f.clock = &clock;
    auto running = std::async(std::launch::async, [&] {
        DownloadPlan plan = f.plan(1, f.size);
        TransferJob job = f.job(4);
        job.adaptive = true;
        ProbeResult probe_result = f.probe(f.size);
        return transfer_body(job, plan, probe_result);
    });
    ASSERT_TRUE(test::wait_for([&] { return f.server.requests_for("/file.bin").size() == 1; }));
    // Half a second of the controller's time per poll, until it has doubled.
    ASSERT_TRUE(test::wait_for([&] {
        if (f.progress->workers.load() >= 2) {
            return true;
        }
        clock.advance(500ms);
        return false;
    }));
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    const auto result = running.get();
    ASSERT_TRUE(result) << text(result);
    EXPECT_TRUE(f.file_is_whole());
    const auto ranges = f.ranges_asked();
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "bytes=0-12582911");
    // The added worker took the upper half of what was left from the first worker's received
    // position: at or beyond the end of its open request, below the middle of what lay beyond.
    const std::uint64_t added = std::stoull(ranges[1].substr(6));
    EXPECT_GE(added, 12 * MiB);
    EXPECT_LT(added, 18 * MiB);
}

// The first worker's first request stalls: the other worker, done with its own range, keeps
// taking the upper half of what the stalled one has not received, also inside that request,
// until what it leaves behind is too small to split (the end game is kept out of this).
TEST(RangeTransfer, NoWorkerStopsSplittingWhileARangeWorthSplittingIsLeft) {
    TransferFixture f({.size = 64 * MiB, .seed = 19}, nullptr,
                      [](EngineConfig& c) { c.tail_stall = std::chrono::hours(1); });
    f.server.push_fault("/file.bin", Fault::stall_after(256 * 1024).for_range_start(0));
    auto running = f.start(2, 2);
    // The stalled worker delivers nothing until released, so this is what the other one left.
    const bool split_down = test::wait_for(
        [&] { return f.size - f.progress->received.load() < 2 * kStealMinimum; }, 30s);
    f.server.release_stalls();
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(split_down) << f.size - f.progress->received.load() << " bytes left";
    const auto result = running.get();
    ASSERT_TRUE(result) << text(result);
    EXPECT_TRUE(f.file_is_whole());
}

// One of two connections crawls through the first request: the download still ends within a
// few seconds of what the fast connection needs for the whole file alone, since the crawler is
// left at most two steals' worth (4 s at its rate) instead of the 16 MiB it asked for (32 s).
TEST(RangeTransfer, ACrawlingConnectionDoesNotHoldTheEnd) {
    auto took = [](std::uint64_t workers, std::optional<Fault> crawl) {
        TransferFixture f({.size = 64 * MiB, .seed = 20});
        if (crawl) {
            f.server.push_fault("/file.bin", crawl->for_range_start(0));
        }
        const auto started = std::chrono::steady_clock::now();
        auto running = f.start(workers, workers);
        if (running.wait_for(90s) != std::future_status::ready) {
            f.cancel.cancel();
        }
        const auto result = running.get();
        EXPECT_TRUE(result) << text(result);
        EXPECT_TRUE(f.file_is_whole());
        return std::chrono::steady_clock::now() - started;
    };
    const auto fast_alone = took(1, std::nullopt);
    const auto with_crawler = took(2, Fault::throttle(512 * 1024));
    EXPECT_LT(with_crawler, fast_alone + 12s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(with_crawler).count()
        << " ms against "
        << std::chrono::duration_cast<std::chrono::milliseconds>(fast_alone).count() << " ms";
}

// Servers that answer a range from its start to the end of the file, or in capped pieces:
// the bytes are the file's, so a segmented download completes with them.
TEST(RangeTransfer, AnswersLongerOrShorterThanAskedAreKept) {
    struct Case {
        const char* name;
        std::uint64_t answer;
    };
    for (const Case& c : {Case{"to the end of the file", test::Resource::kToEnd},
                          Case{"at most 768 KiB", 768 * 1024}}) {
        TransferFixture f({.size = 24 * MiB + 5, .seed = 21, .range_answer = c.answer});
        const auto result = f.run(8, 8);
        ASSERT_TRUE(result) << c.name << ": " << text(result);
        EXPECT_TRUE(f.file_is_whole()) << c.name;
        EXPECT_EQ(f.progress->received.load(), f.size) << c.name;
        // What the server sent beyond the file: answers to the end are dropped at the range's
        // end, with what the kernel had already buffered of them.
        const std::uint64_t sent = f.server.bytes_sent();
        RecordProperty(std::string("sent_percent_") + (c.answer == test::Resource::kToEnd ? "to_end" : "capped"),
                       static_cast<int>(sent * 100 / f.size));
        std::cout << c.name << ": " << sent << " bytes sent for " << f.size << "\n";
        if (c.answer != test::Resource::kToEnd) {
            // Capped answers end inside the ranges: only a range split again while its answer
            // runs loses what was in flight.
            EXPECT_LE(sent, f.size + f.size / 20) << c.name;
        }
    }
}

// A worker whose range ends where the answer ends reads the body to its end, so that libcurl
// keeps the connection for the worker's next range: N workers, N connections, also when the
// limiter makes every worker read late.
TEST(RangeTransfer, EachWorkerKeepsOneConnection) {
    for (const std::uint64_t workers : {1u, 4u, 8u}) {
        TransferFixture f({.size = 16 * MiB, .seed = 22});
        const auto limiter = RateLimiter::create(64 * MiB);
        DownloadPlan plan = f.plan(workers, f.size);
        TransferJob job = f.job(workers);
        job.bandwidth = register_download(limiter, std::nullopt, 1);
        ProbeResult probe = f.probe(f.size);
        const auto result = transfer_body(job, plan, probe);
        ASSERT_TRUE(result) << workers << " workers: " << text(result);
        EXPECT_TRUE(f.file_is_whole()) << workers << " workers";
        std::string asked;
        for (const auto& r : f.server.requests_for("/file.bin")) {
            asked += " " + r.remote + " " + r.header("Range").value_or("-");
        }
        EXPECT_EQ(f.server.connection_count(), workers) << workers << " workers:" << asked;
    }
}

// No validator: nothing shows that the file changed between two answers, so the download is
// one answer. After a break it goes on only where the bytes before the break prove the same
// file, else it starts again: a file replaced on the server mid-way never ends as a mix.
TEST(RangeTransfer, WithoutValidatorsAReplacedFileIsNeverMixed) {
    enum class Ends { Old, New, OldOrNew, Error };
    struct Case {
        const char* name;
        std::uint64_t workers;
        std::uint64_t cut_every;  // every answer breaks after this many bytes (0: never)
        std::vector<Fault> faults;
        Ends ends;
    };
    // Where a stream cut at 4 MiB asks again: 64 KiB before the break.
    const std::uint64_t resume_at = 4 * MiB - 64 * 1024;
    std::vector<Fault> every_answer;
    for (std::uint32_t seed : {77, 23, 77, 23, 77, 23}) {
        every_answer.push_back(Fault::replace(seed).for_range_start(resume_at));
    }
    const Case cases[] = {
        // Where a ranged download would ask for its second piece (one connection: 0-8 MiB,
        // then 8-12 MiB) or a fifth connection would begin.
        {"replaced before the range at 8 MiB, one connection",
         1,
         0,
         {Fault::replace(77).for_range_start(8 * MiB)},
         Ends::OldOrNew},
        {"replaced before the range at 8 MiB, eight connections",
         8,
         0,
         {Fault::replace(77).for_range_start(8 * MiB)},
         Ends::OldOrNew},
        {"a break, then replaced",
         4,
         0,
         {Fault::drop_after(3 * MiB), Fault::replace(77)},
         Ends::OldOrNew},
        {"cut every 4 MiB", 1, 4 * MiB, {}, Ends::Old},
        {"cut every 4 MiB, replaced after the first cut",
         1,
         4 * MiB,
         {Fault::replace(77).for_range_start(resume_at)},
         Ends::New},
        {"cut every 4 MiB, another file at every answer", 1, 4 * MiB, every_answer, Ends::Error},
    };
    for (const Case& c : cases) {
        TransferFixture f({.size = 16 * MiB,
                           .seed = 23,
                           .etag = "",
                           .last_modified = "",
                           .cut_every = c.cut_every});
        for (const Fault& fault : c.faults) {
            f.server.push_fault("/file.bin", fault);
        }
        ProbeResult probe = f.probe(f.size);
        probe.strong_etag.reset();
        probe.last_modified.reset();
        probe.accepts_ranges = true;
        const PlanRequest request{.dest_dir = f.sandbox.path(), .workers = c.workers};
        auto planned = prepare_download(EngineConfig{}, request, probe, f.fs, base::system_clock());
        ASSERT_TRUE(planned) << c.name;
        EXPECT_TRUE(planned->segments.empty()) << c.name;
        TransferJob job = f.job(c.workers);
        const auto result = transfer_body(job, *planned, probe);
        if (c.ends == Ends::Error) {
            // The last break, once no answer got further than the first.
            ASSERT_FALSE(result) << c.name;
            EXPECT_TRUE(result.error().is<DownloadError::Transport>())
                << c.name << ": " << text(result);
            continue;
        }
        ASSERT_TRUE(result) << c.name << ": " << text(result);
        const std::string got = f.sandbox.read_file(planned->partial_path.filename().string());
        const bool old_file = got == LoopbackServer::body(23, 0, f.size);
        const bool new_file = got == LoopbackServer::body(77, 0, f.size);
        EXPECT_TRUE(old_file || new_file) << c.name << ": a mixed file";
        EXPECT_TRUE(c.ends != Ends::Old || old_file) << c.name;
        EXPECT_TRUE(c.ends != Ends::New || new_file) << c.name;
        EXPECT_EQ(f.progress->received.load(), f.size) << c.name;
    }
}

// The fourth of eight answers stops after 256 KiB and never goes on: once the others are done
// and it has sent nothing for the stall time (2 s), a free worker takes the rest of its range
// and the stalled answer is dropped, long before the read timeout would end it.
TEST(RangeTransfer, AStalledLastConnectionLosesItsRange) {
    auto took = [](bool stall) {
        TransferFixture f({.size = 32 * MiB, .seed = 24}, nullptr,
                          [](EngineConfig& c) { c.read_timeout = std::chrono::minutes(2); });
        if (stall) {
            f.server.push_fault("/file.bin",
                                Fault::stall_after(256 * 1024).for_range_start(12 * MiB));
        }
        const auto started = std::chrono::steady_clock::now();
        auto running = f.start(8, 8);
        const bool ended = running.wait_for(30s) == std::future_status::ready;
        if (!ended) {
            f.server.release_stalls();
        }
        EXPECT_TRUE(ended) << "the stalled range was not taken over";
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const auto result = running.get();
        EXPECT_TRUE(result) << text(result);
        EXPECT_TRUE(f.file_is_whole());
        EXPECT_EQ(f.progress->received.load(), f.size);
        EXPECT_EQ(f.server.stalled_count(), stall ? 1u : 0u);  // never released: let go of
        // Every checkpoint's rows still tile the file, read as a resume reads them (a range
        // taken over before its first byte leaves an empty row, first as it has the lower index).
        for (const auto& rows : f.sink->checkpoints()) {
            std::vector<store::Segment> sorted = rows;
            std::ranges::stable_sort(sorted, {}, &store::Segment::start);
            std::uint64_t at = 0;
            for (const store::Segment& row : sorted) {
                EXPECT_EQ(row.start, at);
                EXPECT_LE(row.durable_offset, row.end_exclusive);
                at = row.end_exclusive;
            }
            EXPECT_EQ(at, f.size);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
    };
    const auto alone = took(false);
    const auto stalled = took(true);
    RecordProperty("without_stall_ms", static_cast<int>(alone.count()));
    RecordProperty("with_stall_ms", static_cast<int>(stalled.count()));
    std::cout << "without a stall " << alone.count() << " ms, with one " << stalled.count()
              << " ms\n";
}

TEST(RangeTransfer, StallIsCancelledPromptly) {
    TransferFixture f({.size = 4 * MiB, .seed = 6});
    f.server.push_fault("/file.bin", Fault::stall_after(1000));
    auto running = f.start(1, 1);
    ASSERT_TRUE(test::wait_for([&] { return f.server.stalled_count() == 1; }));
    const auto cancelled = std::chrono::steady_clock::now();
    f.cancel.cancel();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - cancelled;
    EXPECT_EQ(text(running.get()), "download canceled");
    RecordProperty(
        "cancel_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 1s);
}

TEST(RangeTransfer, RetryAfterIsWaitedOnTheClockAndShownAsTheDownloadsWait) {
    base::FakeClock clock;
    clock.set_unix_ms(1'700'000'000'000);
    TransferFixture f({.size = 2 * MiB, .seed = 8}, nullptr,
                      [](EngineConfig& config) { config.retry_max = 60s; });
    f.clock = &clock;
    f.server.push_fault("/file.bin", Fault::status_code(503, "45"));
    auto running = f.start(1, 1);
    ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() > 0 && f.progress->waits == 1; }));
    EXPECT_EQ(f.progress->waiting_until(), 1'700'000'045'000);
    // Step the clock a second at a time until the worker asks again.
    std::chrono::seconds advanced{0};
    ASSERT_TRUE(test::wait_for([&] {
        if (f.server.requests_for("/file.bin").size() > 1) {
            return true;
        }
        clock.advance(1s);
        advanced += 1s;
        return false;
    }));
    EXPECT_GE(advanced, 45s);
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    const auto result = running.get();
    ASSERT_TRUE(result) << text(result);
    EXPECT_TRUE(f.file_is_whole());
    EXPECT_EQ(f.progress->waiting_until(), std::nullopt);
}

TEST(RangeTransfer, ARetryAfterBeyondTheBackOffCapEndsTheTransferWithTheServersAnswer) {
    for (const char* asked : {"86400", "18446744073709551615"}) {
        SCOPED_TRACE(asked);
        TransferFixture f({.size = 2 * MiB, .seed = 9}, nullptr,
                          [](EngineConfig& config) { config.retry_max = 60s; });
        f.server.push_fault("/file.bin", Fault::status_code(503, asked));
        auto running = f.start(1, 1);
        ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
        const auto result = running.get();
        ASSERT_FALSE(result);
        const auto* http = result.error().get_if<DownloadError::Http>();
        ASSERT_NE(http, nullptr) << text(result);
        EXPECT_EQ(http->status, 503);
        EXPECT_GT(http->retry_after, 60s);
        EXPECT_EQ(f.server.requests_for("/file.bin").size(), 1u);
    }
}

TEST(RangeTransfer, AWriteFailureIsReportedInsteadOfTheWorkersError) {
    platform::FaultFileSystem files;
    files.arm(platform::FaultOp::Write, {.nth = 3, .errnum = ENOSPC});
    TransferFixture f({.size = 8 * MiB, .seed = 10}, &files);
    const auto result = f.run(2, 2);
    ASSERT_FALSE(result);
    EXPECT_NE(text(result).find("file error: "), std::string::npos) << text(result);
    EXPECT_NE(text(result).find("(os error 28)"), std::string::npos) << text(result);
}

TEST(SingleStream, WithoutALengthTheTotalIsWhatArrived) {
    TransferFixture f({.size = 3 * MiB + 5, .seed = 11, .ranges = false, .known_length = false});
    DownloadPlan plan = f.plan(0, std::nullopt);
    TransferJob job = f.job(4);
    ProbeResult probe_result = f.probe(std::nullopt);
    const auto result = transfer_body(job, plan, probe_result);
    ASSERT_TRUE(result) << text(result);
    EXPECT_TRUE(f.file_is_whole());
    EXPECT_EQ(f.progress->known_total(), f.size);
    EXPECT_TRUE(f.sink->checkpoints().empty());
}

TEST(SingleStream, ReadsTheProbesKeptAnswerWithoutAnotherRequest) {
    TransferFixture f({.size = 2 * MiB + 1, .seed = 17, .ranges = false});
    ProbeResult probe_result = f.probe(f.size);
    auto slot = acquire_connection_slot(*f.engine->slots, probe_result.final_url, {});
    ASSERT_TRUE(slot);
    auto response =
        f.engine->client->send(make_request(probe_result.final_url, std::nullopt, "bytes=0-0"), {});
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status(), 200);
    probe_result.body.emplace(ProbeBody{std::move(*slot), std::move(*response)});
    DownloadPlan plan = f.plan(0, f.size);
    TransferJob job = f.job(4);
    const auto result = transfer_body(job, plan, probe_result);
    ASSERT_TRUE(result) << text(result);
    EXPECT_TRUE(f.file_is_whole());
    EXPECT_EQ(f.server.requests_for("/file.bin").size(), 1u);
    EXPECT_FALSE(probe_result.body);
}

TEST(SingleStream, ADifferentLengthFailsBeforeAnyByteIsWritten) {
    TransferFixture f({.size = 1000, .seed = 12, .ranges = false});
    DownloadPlan plan = f.plan(0, 999);
    TransferJob job = f.job(1);
    ProbeResult probe_result = f.probe(999);
    const auto result = transfer_body(job, plan, probe_result);
    EXPECT_EQ(text(result), "the file changed on the server: size changed from 999 to 1000 bytes");
    EXPECT_EQ(f.sandbox.read_file("file.bin.quillo-part"), "");
}

TEST(SingleStream, RetriesFromByteZero) {
    TransferFixture f({.size = 2 * MiB, .seed = 13, .ranges = false});
    for (int i = 0; i < 4; ++i) {
        f.server.push_fault("/file.bin", Fault::drop_after(100'000));
    }
    DownloadPlan plan = f.plan(0, f.size);
    TransferJob job = f.job(1);
    ProbeResult probe_result = f.probe(f.size);
    const auto result = transfer_body(job, plan, probe_result);
    ASSERT_TRUE(result) << text(result);
    EXPECT_TRUE(f.file_is_whole());
    EXPECT_EQ(f.server.requests_for("/file.bin").size(), 5u);
}

TEST(SingleStream, GivesUpAfterTheLastAttempt) {
    TransferFixture f({.size = 2 * MiB, .seed = 14, .ranges = false});
    for (int i = 0; i < 6; ++i) {
        f.server.push_fault("/file.bin", Fault::status_code(502));
    }
    DownloadPlan plan = f.plan(0, f.size);
    TransferJob job = f.job(1);
    ProbeResult probe_result = f.probe(f.size);
    EXPECT_EQ(text(transfer_body(job, plan, probe_result)), "server returned HTTP 502");
    EXPECT_EQ(f.server.requests_for("/file.bin").size(), 5u);
}

TEST(TransferBody, AnEmptyFileNeedsNoRequest) {
    TransferFixture f({.size = 0});
    DownloadPlan plan = f.plan(0, 0);
    TransferJob job = f.job(4);
    ProbeResult probe_result = f.probe(0);
    EXPECT_TRUE(transfer_body(job, plan, probe_result));
    EXPECT_TRUE(f.server.requests_for("/file.bin").empty());
}

TEST(TransferBody, ACompletePlanOnlyCheckpoints) {
    TransferFixture f({.size = 4 * MiB});
    DownloadPlan plan = f.plan(2, f.size);
    for (store::Segment& s : plan.segments) {
        s.durable_offset = s.end_exclusive;
    }
    TransferJob job = f.job(2);
    ProbeResult probe_result = f.probe(f.size);
    EXPECT_TRUE(transfer_body(job, plan, probe_result));
    EXPECT_TRUE(f.server.requests_for("/file.bin").empty());
    ASSERT_EQ(f.sink->checkpoints().size(), 1u);
    EXPECT_EQ(f.sink->checkpoints()[0], plan.segments);
}

}  // namespace
}  // namespace quillo::engine
