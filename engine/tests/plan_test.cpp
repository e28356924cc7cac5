/*
 * Checks how a download plan is made and how a saved plan is accepted for resuming. PlanTest runs
 * prepare_download against a sandbox folder, a default EngineConfig, a FaultFileSystem that arm()
 * can make fail at a chosen operation, and a fake clock, so partial-file names, segment counts and
 * error texts come out the same on every run. Free-standing tests check even_segment_bounds and
 * the durable-progress sums on plain segment vectors. ResumeTest gives each case a fresh saved
 * plan, changes one field of it or of the probe, and expects check_resume to refuse with a named
 * reason while the partial file's bytes stay as they were.
 */
#include "engine/plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include "base/clock.h"
#include "platform/fault_file_system.h"
#include "test/support/sandbox.h"
#include "engine/tests/units.h"

namespace quillo::engine {
namespace {


using store::Segment;

// The probe defaults to a strong ETag and a fixed URL; the URL must parse, because .value() is
// taken without a check.
ProbeResult probe_of(std::optional<std::uint64_t> total, bool ranges,
                     std::optional<std::string> etag = "\"v1\"",
                     std::string url = "https://files.example/dl/report.pdf") {
    return ProbeResult{.total = total,
                       .final_url = net::Url::parse(url).value(),
                       .strong_etag = std::move(etag),
                       .accepts_ranges = ranges};
}

// Lowercase hex with no prefix or leading zeros, the form the partial names use for their numbers;
// 17 chars hold the 16 digits of any 64-bit value plus the terminator.
std::string hex(std::uint64_t v) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(v));
    return buffer;
}

class PlanTest : public ::testing::Test {
  protected:
    // An empty dest_dir is filled with the sandbox folder so each case writes only there; a
    // dest_dir that is given is kept, which the missing-folder case needs.
    std::expected<DownloadPlan, DownloadError> prepare(const ProbeResult& probe,
                                                       PlanRequest request = {}) {
        if (request.dest_dir.empty()) {
            request.dest_dir = box.path();
        }
        return prepare_download(config, request, probe, fs, clock);
    }

    test::Sandbox box;
    EngineConfig config;
    // arm() makes a chosen operation fail with a given errno, and calls() counts operations, so
    // the tests can cause failures and count folder syncs.
    platform::FaultFileSystem fs;
    // A fixed clock keeps the time part of partial names the same on every run.
    base::FakeClock clock{1'700'000'000'123};
};

TEST_F(PlanTest, PartialNameIsNameTimePidCounter) {
    const std::string first = partial_file_name("report.pdf", clock);
    const std::string second = partial_file_name("report.pdf", clock);
    // The expected prefix is the name, a dot, the clock value times 1,000,000 in hex, then the
    // 32-bit pid in hex, with no separator between the two numbers.
    const std::string prefix = "report.pdf." + hex(1'700'000'000'123'000'000ull) +
                               hex(static_cast<std::uint32_t>(getpid()));
    ASSERT_TRUE(first.starts_with(prefix)) << first;
    ASSERT_TRUE(first.ends_with(".quillo-part")) << first;
    // The same clock tick still gives another name: the counter moved on by one.
    const std::string counter = first.substr(prefix.size(), first.size() - prefix.size() - 12);
    EXPECT_EQ(second, prefix + hex(std::stoull(counter, nullptr, 16) + 1) + ".quillo-part");
}

TEST_F(PlanTest, PartialNameOfAClockBefore1970StartsWithZeroTime) {
    // With a negative clock reading the time field becomes a single "0", so "a" gives "a.0"
    // followed by the pid in hex.
    clock.set_unix_ns(-5);
    const std::string name = partial_file_name("a", clock);
    EXPECT_TRUE(name.starts_with("a.0" + hex(static_cast<std::uint32_t>(getpid())))) << name;
}

TEST_F(PlanTest, FreshPlanCreatesAnEmptyPartialFileBesideTheFinalName) {
    ProbeResult probe = probe_of(100 * MiB, true);
    probe.suggested_name = "report.pdf";
    auto plan = prepare(probe);
    ASSERT_TRUE(plan) << format_download_error(plan.error());
    EXPECT_EQ(plan->name, "report.pdf");
    EXPECT_EQ(plan->partial_path.parent_path(), box.path());
    EXPECT_TRUE(plan->partial_path.filename().string().starts_with("report.pdf."));
    EXPECT_EQ(plan->final_url, "https://files.example/dl/report.pdf");
    EXPECT_EQ(plan->strong_etag, "\"v1\"");
    EXPECT_EQ(plan->total_bytes, 100 * MiB);
    ASSERT_TRUE(plan->file);
    EXPECT_EQ(plan->file->length().value(), 0u);  // not pre-sized
    EXPECT_EQ(std::filesystem::file_size(plan->partial_path), 0u);
    // A fresh plan has nothing durable yet, so the progress sum starts at zero.
    EXPECT_EQ(durable_bytes(*plan), 0u);
}

TEST_F(PlanTest, NameComesFromTheUserThenTheServerThenADefaultAndIsCleaned) {
    struct Case {
        std::optional<std::string> requested;
        std::optional<std::string> suggested;
        std::string name;
    };
    // The user's name wins over the server's; a missing or empty server name falls back to
    // "download"; path parts are dropped down to the last component and ':' becomes '_', so
    // "a/../../b:c" ends as "b_c".
    const Case cases[] = {
        {"mine.zip", "theirs.zip", "mine.zip"},       {std::nullopt, "theirs.zip", "theirs.zip"},
        {std::nullopt, std::nullopt, "download"},     {std::nullopt, "", "download"},
        {std::nullopt, "../../evil.exe", "evil.exe"}, {"a/../../b:c", std::nullopt, "b_c"},
    };
    for (const auto& c : cases) {
        ProbeResult probe = probe_of(std::nullopt, false);
        probe.suggested_name = c.suggested;
        auto plan = prepare(probe, PlanRequest{.requested_name = c.requested});
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->name, c.name);
        EXPECT_EQ(plan->partial_path.parent_path(), box.path());
    }
}

TEST_F(PlanTest, TwoDownloadsOfOneNameGetTwoPartialFiles) {
    // Both plans are made on the same clock tick, so only the counter part of the name keeps the
    // two partial paths apart.
    auto a = prepare(probe_of(10, true));
    auto b = prepare(probe_of(10, true));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name, b->name);
    EXPECT_NE(a->partial_path, b->partial_path);
    EXPECT_TRUE(std::filesystem::exists(a->partial_path));
    EXPECT_TRUE(std::filesystem::exists(b->partial_path));
}

TEST_F(PlanTest, PartialFileThatCannotBeCreatedIsAnIoError) {
    // A folder that does not exist fails the create, and the error text carries the system's
    // ENOENT message.
    auto missing = prepare(probe_of(10, true), PlanRequest{.dest_dir = box / "gone"});
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().is<DownloadError::Io>());
    EXPECT_EQ(format_download_error(missing.error()), "file error: " + base::os_error_text(ENOENT));

    fs.arm(platform::FaultOp::Create, platform::Fault{.errnum = EACCES});
    auto denied = prepare(probe_of(10, true));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), DownloadError(io_error(platform::io_error_from_errno(EACCES))));
    // The refused create leaves the sandbox folder empty.
    EXPECT_TRUE(std::filesystem::is_empty(box.path()));
}

// The plan saved next names the partial file: the folder holds its name durably first, and a
// folder that cannot be synced leaves nothing behind.
TEST_F(PlanTest, ThePartialFilesNameIsSyncedBeforeThePlanUsesIt) {
    auto made = prepare(probe_of(10, true));
    ASSERT_TRUE(made);
    // A fresh plan syncs its folder exactly once, after creating the partial file.
    EXPECT_EQ(fs.calls(platform::FaultOp::SyncFolder), 1u);
    // The handle is closed and the file removed so that the emptiness check after the failed sync
    // only sees what the second attempt left.
    made->file.reset();
    std::filesystem::remove(made->partial_path);

    fs.arm(platform::FaultOp::SyncFolder, platform::Fault{.errnum = EIO});
    auto unsynced = prepare(probe_of(10, true));
    ASSERT_FALSE(unsynced);
    EXPECT_EQ(format_download_error(unsynced.error()),
              "file error: cannot sync the download folder: " + base::os_error_text(EIO));
    EXPECT_TRUE(std::filesystem::is_empty(box.path()));
}

TEST_F(PlanTest, SegmentCountsAtTheThresholds) {
    struct Case {
        std::optional<std::uint64_t> total;
        bool ranges;
        bool adaptive;
        std::uint64_t workers;
        std::size_t segments;
    };
    // These cases fix the thresholds: below 16 MiB one segment, at 16 MiB four, 20 MiB with 16
    // workers five, and the worker count caps the number; adaptive mode gives one segment below 64
    // MiB and at most four at or above it; no size, an empty file or no range support give none.
    const Case cases[] = {
        {std::nullopt, true, false, 16, 0},  // no size
        {0, true, false, 16, 0},             // empty file
        {1 * GiB, false, false, 16, 0},      // no ranges
        {16 * MiB - 1, true, false, 16, 1},
        {16 * MiB, true, false, 16, 4},
        {1 * GiB, true, false, 16, 16},
        {1 * GiB, true, false, 3, 3},
        {20 * MiB, true, false, 16, 5},
        {64 * MiB - 1, true, true, 16, 1},
        {64 * MiB, true, true, 16, 4},
        {64 * MiB, true, true, 2, 2},
        {1 * GiB, true, true, 16, 4},
        {1, true, false, 16, 1},
    };
    for (const auto& c : cases) {
        auto plan = prepare(probe_of(c.total, c.ranges),
                            PlanRequest{.workers = c.workers, .adaptive = c.adaptive});
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->segments.size(), c.segments) << c.total.value_or(0) << " bytes, workers "
                                                     << c.workers << ", adaptive " << c.adaptive;
        if (!plan->segments.empty()) {
            // The last segment always ends at the probed total, so the segments cover the whole
            // file.
            EXPECT_EQ(plan->segments.back().end_exclusive, *c.total);
        }
    }
    // Ranges combine into one file only with a validator that shows a change between answers.
    struct Validators {
        const char* name;
        std::optional<std::string> etag, last_modified;
        std::size_t segments;
    };
    // Without an ETag or a Last-Modified date no segments are planned; either one alone is enough
    // for 16.
    for (const Validators& v : {Validators{"neither", std::nullopt, std::nullopt, 0},
                                Validators{"a date alone", std::nullopt, "Tue, 01 Dec 2026", 16},
                                Validators{"an ETag alone", "\"v1\"", std::nullopt, 16}}) {
        ProbeResult probe = probe_of(1 * GiB, true, v.etag);
        probe.last_modified = v.last_modified;
        auto plan = prepare(probe, PlanRequest{.workers = 16});
        ASSERT_TRUE(plan) << v.name;
        EXPECT_EQ(plan->segments.size(), v.segments) << v.name;
    }
    config.min_segment = 0;  // taken as 1 byte
    auto plan = prepare(probe_of(16 * MiB, true), PlanRequest{.workers = 16});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->segments.size(), 16u);
}

TEST(EvenSegmentBounds, SmallCasesAndNearTheTopOf64Bits) {
    // The remainder goes to the last segment (3, 3, 4 bytes for 10 over 3); with more segments
    // than bytes the count drops to the byte count; each durable offset starts at its segment's
    // start.
    EXPECT_EQ(even_segment_bounds(10, 3), (std::vector<Segment>{{0, 3, 0}, {3, 6, 3}, {6, 10, 6}}));
    EXPECT_EQ(even_segment_bounds(2, 4), (std::vector<Segment>{{0, 1, 0}, {1, 2, 1}}));
    EXPECT_TRUE(even_segment_bounds(0, 3).empty());
    EXPECT_EQ(even_segment_bounds(5, 1), (std::vector<Segment>{{0, 5, 0}}));

    constexpr std::uint64_t top = ~std::uint64_t{0};
    // The largest 64-bit value splits evenly into three, so the bounds sit at exact thirds with no
    // overflow at the top.
    EXPECT_EQ(
        even_segment_bounds(top, 3),
        (std::vector<Segment>{{0, 6148914691236517205u, 0},
                              {6148914691236517205u, 12297829382473034410u, 6148914691236517205u},
                              {12297829382473034410u, top, 12297829382473034410u}}));
    // Near the top of the range the bounds must stay contiguous and non-empty, start at zero, end
    // at the total, and differ in size by at most one byte.
    for (std::uint64_t total :
         {top, top - 1, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 7}) {
        for (std::uint64_t n : {2u, 7u, 16u, 1000u}) {
            const auto segments = even_segment_bounds(total, n);
            ASSERT_EQ(segments.size(), n);
            std::uint64_t expected = 0;
            for (const auto& s : segments) {
                ASSERT_EQ(s.start, expected);
                ASSERT_LT(s.start, s.end_exclusive);
                ASSERT_EQ(s.durable_offset, s.start);
                // Shares differ by at most one byte.
                ASSERT_LE(s.end_exclusive - s.start, total / n + 1);
                expected = s.end_exclusive;
            }
            ASSERT_EQ(expected, total);
        }
    }
}

TEST(DurableProgress, BytesAndHighestEnd) {
    // Bytes are the sum of durable_offset minus start: 4 + 0 + 10 = 14. The highest end is taken
    // only over segments that moved past their start, so 30 here, 7 below, and none when no
    // segment moved.
    const std::vector<Segment> segments = {{0, 10, 4}, {10, 20, 10}, {20, 30, 30}};
    EXPECT_EQ(durable_bytes(segments), 14u);
    EXPECT_EQ(max_durable_end(segments), 30u);
    EXPECT_EQ(max_durable_end({{0, 10, 0}, {10, 20, 10}}), std::nullopt);
    EXPECT_EQ(max_durable_end({{0, 10, 7}, {10, 20, 10}}), 7u);
    EXPECT_EQ(max_durable_end({}), std::nullopt);
    EXPECT_EQ(durable_bytes(std::vector<Segment>{}), 0u);
}

class ResumeTest : public PlanTest {
  protected:
    // A saved plan of a 120-byte file in three segments, and its partial file with 50 bytes.
    SavedPlan saved() {
        // Durable bytes are 20 + 10 + 0 = 30, and the highest durable offset, 50, matches the
        // length of the partial file.
        return SavedPlan{.total_bytes = 120,
                         .name = "report.pdf",
                         .final_url = "https://old.example/report.pdf",
                         .partial_path = partial,
                         .strong_etag = "\"v1\"",
                         .segments = {{0, 40, 20}, {40, 80, 50}, {80, 120, 80}}};
    }
    ProbeResult probe() { return probe_of(120, true); }

    std::filesystem::path partial =
        box.write_file("report.pdf.1.quillo-part", std::string(50, 'x'));
};

TEST_F(ResumeTest, RefusalsNameTheReasonAndLeaveThePartialFileAlone) {
    struct Case {
        const char* what;
        std::function<void(SavedPlan&, ProbeResult&)> change;
        DownloadError error;
    };
    const auto unavailable = [](const char* text) {
        return DownloadError(DownloadError::ResumeUnavailable{text});
    };
    const DownloadError changed = DownloadError::RepresentationChanged{
        "the file on the server is different from the partly downloaded one"};
    const DownloadError no_safe_resume =
        unavailable("the server did not offer safe resume for this file");
    const DownloadError inconsistent = unavailable("saved progress is inconsistent");

    // ETags are compared exactly, including letter case, and a probe with no strong ETag counts as
    // a changed file. Broken segment bounds, gaps, overlaps or a first segment that does not start
    // at zero are all reported as inconsistent progress.
    const Case cases[] = {
        {"saved without ETag", [](SavedPlan& s, ProbeResult&) { s.strong_etag.reset(); },
         no_safe_resume},
        {"saved without size", [](SavedPlan& s, ProbeResult&) { s.total_bytes.reset(); },
         no_safe_resume},
        {"saved without segments", [](SavedPlan& s, ProbeResult&) { s.segments.clear(); },
         no_safe_resume},
        {"ETag changed in letter case",
         [](SavedPlan&, ProbeResult& p) { p.strong_etag = "\"V1\""; }, changed},
        {"server now sends only a weak ETag",
         [](SavedPlan&, ProbeResult& p) { p.strong_etag.reset(); }, changed},
        {"size changed", [](SavedPlan&, ProbeResult& p) { p.total = 121; }, changed},
        {"size no longer given", [](SavedPlan&, ProbeResult& p) { p.total.reset(); }, changed},
        {"durable offset beyond its end",
         [](SavedPlan& s, ProbeResult&) { s.segments[0].durable_offset = 41; }, inconsistent},
        {"durable offset below its start",
         [](SavedPlan& s, ProbeResult&) { s.segments[1].durable_offset = 39; }, inconsistent},
        {"coverage gap", [](SavedPlan& s, ProbeResult&) { s.segments[1].start = 41; },
         inconsistent},
        {"overlap", [](SavedPlan& s, ProbeResult&) { s.segments[1].start = 39; }, inconsistent},
        {"not from 0",
         [](SavedPlan& s, ProbeResult&) {
             s.segments[0] = {1, 40, 1};
         },
         inconsistent},
        {"short of the total",
         [](SavedPlan& s, ProbeResult& p) {
             // The total stays 120 on both sides, so only the missing last segment, which leaves
             // 80 to 120 uncovered, causes the refusal.
             s.segments.pop_back();
             s.total_bytes = 120;
             p.total = 120;
         },
         unavailable("saved progress does not cover the file")},
        {"beyond the total",
         [](SavedPlan& s, ProbeResult&) { s.segments.back().end_exclusive = 130; },
         unavailable("saved progress does not cover the file")},
        {"partial file missing",
         [&](SavedPlan& s, ProbeResult&) { s.partial_path = box / "deleted.quillo-part"; },
         unavailable("the partial file is missing")},
        {"partial file shorter than the durable data",
         [](SavedPlan& s, ProbeResult&) { s.segments[1].durable_offset = 51; },
         unavailable("the partial file is shorter than the saved progress")},
    };
    for (const auto& c : cases) {
        SavedPlan s = saved();
        ProbeResult p = probe();
        c.change(s, p);
        auto plan = check_resume(std::move(s), p, fs);
        ASSERT_FALSE(plan) << c.what;
        EXPECT_EQ(plan.error(), c.error) << c.what << ": " << format_download_error(plan.error());
        // Every refusal leaves the partial file's 50 bytes untouched.
        EXPECT_EQ(box.read_file("report.pdf.1.quillo-part"), std::string(50, 'x')) << c.what;
    }
    EXPECT_EQ(format_download_error(inconsistent), "cannot resume: saved progress is inconsistent");
    EXPECT_EQ(format_download_error(changed),
              "the file changed on the server: the file on the server is different from the "
              "partly downloaded one");
}

TEST_F(ResumeTest, OtherFailuresToOpenOrMeasureAreIoErrors) {
    // Open and length failures other than a missing file come back as Io errors that carry the
    // underlying errno.
    fs.arm(platform::FaultOp::Open, platform::Fault{.errnum = EACCES});
    auto denied = check_resume(saved(), probe(), fs);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), DownloadError(io_error(platform::io_error_from_errno(EACCES))));

    fs.arm(platform::FaultOp::Length, platform::Fault{.errnum = EIO});
    auto unmeasured = check_resume(saved(), probe(), fs);
    ASSERT_FALSE(unmeasured);
    EXPECT_TRUE(unmeasured.error().is<DownloadError::Io>());
}

TEST_F(ResumeTest, AcceptedPlanIsSortedKeepsItsProgressAndTakesTheNewUrl) {
    SavedPlan s = saved();
    // Segments stored out of order are still accepted once they are contiguous after sorting by
    // start.
    std::swap(s.segments[0], s.segments[2]);  // stored out of order, contiguous once sorted
    // The new probe has a new URL and no range support; resuming still goes ahead, and the plan
    // takes the new URL.
    ProbeResult p = probe_of(120, false, "\"v1\"", "https://cdn.example/r/report.pdf");
    auto plan = check_resume(std::move(s), p, fs);  // ranges no longer honoured: still resumes
    ASSERT_TRUE(plan) << format_download_error(plan.error());
    EXPECT_EQ(plan->segments, (std::vector<Segment>{{0, 40, 20}, {40, 80, 50}, {80, 120, 80}}));
    EXPECT_EQ(plan->final_url, "https://cdn.example/r/report.pdf");
    EXPECT_EQ(plan->name, "report.pdf");
    EXPECT_EQ(plan->partial_path, partial);
    EXPECT_EQ(plan->total_bytes, 120u);
    EXPECT_EQ(plan->strong_etag, "\"v1\"");
    EXPECT_EQ(durable_bytes(*plan), 30u);
    // The file is open for writing where the transfer goes on.
    ASSERT_TRUE(plan->file);
    const std::string more = "yy";
    // Writing at offset 50 lands right after the existing bytes, which shows the file is open for
    // writing without being cut short.
    ASSERT_TRUE(plan->file->write_all_at(std::as_bytes(std::span(more)), 50));
    EXPECT_EQ(box.read_file("report.pdf.1.quillo-part"), std::string(50, 'x') + "yy");
}

TEST_F(ResumeTest, LengthCheckCountsOnlyDurableData) {
    // No durable bytes: an empty partial file is enough. A longer file is fine too.
    std::filesystem::resize_file(partial, 0);
    SavedPlan s = saved();
    s.segments = {{0, 60, 0}, {60, 120, 60}};
    EXPECT_TRUE(check_resume(s, probe(), fs));

    std::filesystem::resize_file(partial, 500);
    EXPECT_TRUE(check_resume(saved(), probe(), fs));

    // Empty segments pass when all three values agree.
    s = saved();
    // A zero-length segment whose start, end and durable offset are equal keeps coverage
    // contiguous and is accepted.
    s.segments.insert(s.segments.begin() + 1, Segment{40, 40, 40});
    EXPECT_TRUE(check_resume(s, probe(), fs));
}

}  // namespace
}  // namespace quillo::engine
