/*
 * Checks how DownloadManager's queue passes choose, start, stop and record downloads, driving each
 * pass with pump_queue and observing it through store rows, a subscribed receiver of state
 * changes, and the runs recorded by the fixture's engine. The fixture supplies the manager, a
 * clock that only moves when advanced, a sandbox folder, and hooks to replace the thread starter,
 * the task runner, the file system and the clock. Two local video backends stand in for the video
 * tool: one reports a name and size and then waits to be finished or canceled, the other throws at
 * start or inside its task. Dropping manager_ is how the later cases check what is written when
 * the manager ends.
 */
#include "core/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "core/control.h"
#include "core/settings.h"
#include "core/sink.h"
#include "core/tests/hooked_clock.h"
#include "core/tests/manager_fixture.h"
#include "platform/fault_file_system.h"

namespace quillo::core {
namespace {

using store::DownloadState;
using store::Priority;
using namespace std::chrono_literals;

// Empty subclass of the manager fixture, so every TEST_F below runs under the suite name Queue
// with the same setup and teardown.
class Queue : public testing::ManagerFixture {};

// Collects the state changes the receiver already holds, in arrival order.
std::vector<StateChange> drain(runtime::BroadcastReceiver<StateChange>& receiver) {
    std::vector<StateChange> changes;
    // The token is stopped before the first receive, so the loop ends once receive returns nothing
    // instead of waiting for later changes; each check that uses drain therefore sees only what
    // was announced before the call.
    std::stop_source stopped;
    stopped.request_stop();
    while (auto change = receiver.receive(stopped.get_token())) {
        changes.push_back(*change);
    }
    return changes;
}

TEST_F(Queue, StartsBestFirstUpToMaxActive) {
    DownloadManager& m = open_ok();
    const auto low = add("http://h/low", Priority::Low);
    // Each advance gives the next download a later add time, so ordering inside one priority
    // follows age; the last two are added without an advance to force a tie.
    clock_.advance(1ms);
    const auto normal_old = add("http://h/normal-old");
    clock_.advance(1ms);
    const auto high = add("http://h/high", Priority::High);
    clock_.advance(1ms);
    const auto normal_new = add("http://h/normal-new");
    const auto normal_same_time = add("http://h/normal-same-time");
    auto receiver = subscribe(m);

    pump_queue(m);

    // Two normal ones of one time go by id.
    const auto tie_first = std::min(normal_new, normal_same_time);
    // Worked order: High goes first whatever its age, then the older of the Normal ones, then the
    // tied pair resolved by the smaller id; Low would be fourth but only three slots are open, so
    // it stays queued.
    const std::vector<StateChange> expected = {{high, DownloadState::Downloading},
                                               {normal_old, DownloadState::Downloading},
                                               {tie_first, DownloadState::Downloading}};
    EXPECT_EQ(drain(receiver), expected);
    EXPECT_EQ(active_count(m), 3u);
    EXPECT_EQ(row(low).state, DownloadState::Queued);
    ASSERT_TRUE(engine_.wait_started(3));

    // A finished one frees its slot for the next best.
    engine_.finish("http://h/high", engine::DownloadOutcome{sandbox_ / "high", std::nullopt});
    ASSERT_TRUE(test::wait_for([&] { return row(high).state == DownloadState::Completed; }));
    ASSERT_TRUE(engine_.wait_started(4));
    EXPECT_EQ(row(std::max(normal_new, normal_same_time)).state, DownloadState::Downloading);
    EXPECT_EQ(row(low).state, DownloadState::Queued);
}

TEST_F(Queue, ClosedScheduleStartsNothing) {
    DownloadManager& m = open_ok();
    // With the schedule closed the pass starts nothing, and the row keeps its queued state rather
    // than being moved or failed.
    close_schedule();
    const auto id = add("http://h/a");
    pump_queue(m);
    EXPECT_EQ(active_count(m), 0u);
    EXPECT_EQ(row(id).state, DownloadState::Queued);
}

TEST_F(Queue, RunningIdIsNeverStartedTwice) {
    DownloadManager& m = open_ok();
    const auto first = add("http://h/first");
    clock_.advance(1ms);
    const auto second = add("http://h/second");
    {
        // As while a finished task of `first` has re-queued it but not yet left the map.
        std::lock_guard lock(m.running_map.mutex);
        m.running_map.entries[first] =
            RunningDownload{{}, std::make_shared<engine::TransferProgress>(), nullptr, {}};
    }
    // The pass must skip `first` because its id is already in the map, and give the slot to
    // `second` instead, leaving `first` queued in the store.
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    EXPECT_EQ(engine_.urls(), std::vector<std::string>{"http://h/second"});
    EXPECT_EQ(row(first).state, DownloadState::Queued);
    EXPECT_EQ(row(second).state, DownloadState::Downloading);
    std::lock_guard lock(m.running_map.mutex);
    m.running_map.entries.erase(first);
}

TEST_F(Queue, SavedPlanIsResumedOrReset) {
    DownloadManager& m = open_ok();
    // Both partial files exist on disk; what separates the two plans is only the strong ETag,
    // which the stale copy lacks.
    const auto usable_partial = sandbox_.write_file("u.bin.1.quillo-part", "0123");
    const auto stale_partial = sandbox_.write_file("s.bin.1.quillo-part", "0123");
    const auto usable = add("http://h/usable");
    const auto stale = add("http://h/stale");
    const store::PlanRecord plan{.name = "u.bin",
                                 .final_url = "http://h/usable",
                                 .partial_path = usable_partial,
                                 .total_bytes = 8,
                                 .strong_etag = "\"e\"",
                                 .segments = {{0, 8, 4}}};
    ASSERT_TRUE(m.store->save_plan(usable, plan));
    store::PlanRecord no_etag = plan;
    no_etag.partial_path = stale_partial;
    no_etag.strong_etag.reset();
    ASSERT_TRUE(m.store->save_plan(stale, no_etag));

    // One pass handles both: the plan with a strong ETag is handed to the engine as saved_plan,
    // and the one without it is dropped, its partial file deleted and its stored plan cleared.
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(2));
    for (std::size_t i = 0; i < 2; ++i) {
        const auto run = engine_.run(i);
        if (run.job.url == "http://h/usable") {
            ASSERT_TRUE(run.job.saved_plan);
            EXPECT_EQ(run.job.saved_plan->partial_path, usable_partial);
            EXPECT_EQ(run.job.saved_plan->segments, plan.segments);
        } else {
            EXPECT_FALSE(run.job.saved_plan);
        }
    }
    // Before the engine has said anything (its probe may take long), the resumed download
    // shows what is saved of it; the one started afresh shows nothing yet.
    EXPECT_EQ(live_progress(m, usable), (ProgressSnapshot{8, 4, 0, false}));
    // ProgressSnapshot reads as total, received, workers, http3: the segment {0, 8, 4} gives the
    // resumed one a total of 8 with 4 received, while the fresh start shows no total and zero
    // bytes.
    EXPECT_EQ(live_progress(m, stale), (ProgressSnapshot{std::nullopt, 0, 0, false}));
    EXPECT_TRUE(std::filesystem::exists(usable_partial));
    EXPECT_FALSE(std::filesystem::exists(stale_partial));
    auto stale_plan = m.store->load_saved_plan(stale);
    ASSERT_TRUE(stale_plan);
    // load_saved_plan succeeds with an empty optional, meaning the read worked and no plan is left
    // for this id.
    EXPECT_FALSE(stale_plan->has_value());
}

// A saved plan whose partial file went (alone, or with its folder) starts again from the
// beginning instead of failing in the engine; a folder that is gone is made again, and the row
// says why it starts over. A folder that cannot be made fails the start and keeps the plan.
TEST_F(Queue, APlanWhosePartialFileIsGoneStartsAgainFromTheBeginning) {
    namespace fs = std::filesystem;
    // One row per way the partial file can be missing; `reason` is the text the row must carry
    // after a restart, or none when the start must fail.
    struct Case {
        const char* name;
        std::string folder;  // under the sandbox
        bool make_folder;
        std::optional<std::string> reason;  // none: the start fails
    };
    const Case cases[] = {
        {"partial file deleted", "kept", true,
         "Started again from the beginning: the partial file was missing"},
        {"folder deleted", "gone/dl", false,
         "Started again from the beginning: the download folder was missing and was made "
         "again"},
        {"folder under a file", "a-file/dl", false, std::nullopt},
    };
    DownloadManager& m = open_ok();
    // A plain file at a-file makes a-file/dl impossible to create, which drives the third case
    // into the failed start.
    sandbox_.write_file("a-file", "not a folder");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = sandbox_ / c.folder;
        if (c.make_folder) {
            fs::create_directories(folder);
        }
        const std::string link = std::string("http://h/") + c.name;
        auto inserted = m.store->insert_download({.url = link, .dest_dir = folder});
        ASSERT_TRUE(inserted);
        const base::Uuid id = inserted->id;
        const store::PlanRecord plan{.name = "f.bin",
                                     .final_url = link,
                                     .partial_path = folder / "f.bin.1.quillo-part",
                                     .total_bytes = 8,
                                     .strong_etag = "\"e\"",
                                     .segments = {{0, 8, 4}}};
        ASSERT_TRUE(m.store->save_plan(id, plan));
        // The engine's run list grows across cases, so the count before the pass is the index of
        // this case's run.
        const std::size_t runs = engine_.started();

        pump_queue(m);
        const store::DownloadRecord r = row(id);
        auto kept = m.store->load_saved_plan(id);
        ASSERT_TRUE(kept);
        // When the folder cannot be made again, the row fails with a file-error reason naming that
        // folder, the saved plan is kept for a later try, and the engine is never asked to run.
        if (!c.reason) {
            EXPECT_EQ(r.state, DownloadState::Failed);
            EXPECT_TRUE(r.reason &&
                        r.reason->starts_with("file error: cannot make the download folder " +
                                              folder.string() + " again: "))
                << r.reason.value_or("");
            EXPECT_TRUE(kept->has_value());
            EXPECT_EQ(engine_.started(), runs);
            continue;
        }
        ASSERT_TRUE(engine_.wait_started(runs + 1));
        const auto run = engine_.run(runs);
        EXPECT_EQ(run.job.url, link);
        EXPECT_FALSE(run.job.saved_plan);
        EXPECT_EQ(r.state, DownloadState::Downloading);
        EXPECT_EQ(r.reason, c.reason);
        // A restart from the beginning resets durable_bytes to 0 and clears the plan, and the live
        // progress shows nothing saved.
        EXPECT_EQ(r.durable_bytes, 0u);
        EXPECT_FALSE(kept->has_value());
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(live_progress(m, id), (ProgressSnapshot{std::nullopt, 0, 0, false}));
        // Canceling the run and waiting for its entry to leave frees the slot before the next case
        // starts.
        engine_.finish(link, std::unexpected(engine::DownloadError::Canceled{}));
        ASSERT_TRUE(wait_not_running(id));
    }
}

// A partial file that cannot be looked at just now (a permission, an I/O error) is no sign that
// it is gone: its saved bytes stay, and the engine goes on from them.
TEST_F(Queue, APartialFileThatCannotBeLookedAtKeepsItsSavedBytes) {
    // The fault file system is installed before the manager opens so the manager's status checks
    // on the partial file go through it.
    platform::FaultFileSystem faults;
    fs_override_ = &faults;
    DownloadManager& m = open_ok();
    for (const int errnum : {EACCES, EIO}) {
        SCOPED_TRACE(errnum);
        const std::string name = "f" + std::to_string(errnum) + ".bin";
        const std::string link = "http://h/" + name;
        const std::filesystem::path partial = downloads() / (name + ".1.quillo-part");
        sandbox_.write_file(partial.filename().string(), "abcd");
        const auto id = add(link);
        ASSERT_TRUE(m.store->save_plan(id, {.name = name,
                                            .final_url = link,
                                            .partial_path = partial,
                                            .total_bytes = 8,
                                            .strong_etag = "\"e\"",
                                            .segments = {{0, 8, 4}}}));
        const std::size_t runs = engine_.started();
        // While armed, status lookups fail with this errno; the start must treat that as not
        // knowing, not as a missing file, so the saved plan is still passed and no restart reason
        // is set.
        faults.arm(platform::FaultOp::Status, {.errnum = errnum, .repeat = true});
        pump_queue(m);
        ASSERT_TRUE(engine_.wait_started(runs + 1));
        // Disarmed only after the run is seen, so every status lookup made during the start
        // failed.
        faults.disarm(platform::FaultOp::Status);
        const auto run = engine_.run(runs);
        ASSERT_TRUE(run.job.saved_plan);
        EXPECT_EQ(run.job.saved_plan->partial_path, partial);
        EXPECT_EQ(row(id).reason, std::nullopt);
        engine_.finish(link, std::unexpected(engine::DownloadError::Canceled{}));
        ASSERT_TRUE(wait_not_running(id));
    }
}

TEST_F(Queue, ConnectionsAndAdaptiveComeFromRowOrSettings) {
    DownloadManager& m = open_ok();
    // Global settings: 5 connections and adaptive on; the first row carries its own 3 workers and
    // a 1000 rate limit, the second carries neither.
    ASSERT_TRUE(m.store->set_setting("max_connections", "5"));
    ASSERT_TRUE(m.store->set_setting("adaptive", "1"));
    auto own = m.store->insert_download(
        {.url = "http://h/own", .dest_dir = downloads(), .max_workers = 3, .rate_limit = 1000});
    ASSERT_TRUE(own);
    add("http://h/setting");
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(2));
    for (std::size_t i = 0; i < 2; ++i) {
        const auto run = engine_.run(i);
        // Per-row max_workers wins over the setting (3 for own, 5 for the other), while adaptive
        // comes from the setting for both.
        EXPECT_EQ(run.job.max_workers, run.job.url == "http://h/own" ? 3u : 5u);
        EXPECT_EQ(run.job.adaptive, true);
        ASSERT_TRUE(run.job.bandwidth);
        // Each run gets a bandwidth handle from the limiter; only the row with its own limit has a
        // rate on it, the other has none.
        auto view = m.limiter->inspect(*run.job.bandwidth);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->rate, run.job.url == "http://h/own" ? std::optional<std::uint64_t>(1000)
                                                            : std::nullopt);
    }
}

TEST_F(Queue, StartFailuresAreStoredAndThePassGoesOn) {
    DownloadManager& m = open_ok();
    // A video format with no video backend set cannot start; being High it is tried first, so its
    // failure is announced before the plain download starts.
    const auto video = add("http://h/video", Priority::High, "video:720");
    const auto plain = add("http://h/plain");
    auto receiver = subscribe(m);
    pump_queue(m);
    EXPECT_EQ(row(video).state, DownloadState::Failed);
    EXPECT_EQ(row(video).reason, "invalid request: video downloads are not available");
    EXPECT_EQ(row(plain).state, DownloadState::Downloading);
    EXPECT_FALSE(is_running(m, video));
    const std::vector<StateChange> expected = {{video, DownloadState::Failed},
                                               {plain, DownloadState::Downloading}};
    EXPECT_EQ(drain(receiver), expected);
}

TEST_F(Queue, UnreadableHeadersFailTheStartAndLeaveNoEntry) {
    DownloadManager& m = open_ok();
    const auto id = add("http://h/a");
    const store::HeaderPair cookie{"cookie", "a=1"};
    // The cookie header is sealed with the protector's key when saved.
    ASSERT_TRUE(m.store->save_secret(id, "http://h", {&cookie, 1}));
    // The sealing key is gone, as when the system refuses to unprotect.
    std::filesystem::remove_all(sandbox_ / "keys");
    manager_.reset();
    protector_ = std::make_shared<platform::KeyFileProtector>(sandbox_.path());
    DownloadManager& reopened = open_ok();
    // Reading the headers fails the start: the row is failed, no running entry is left and the
    // engine never runs.
    pump_queue(reopened);
    EXPECT_EQ(row(id).state, DownloadState::Failed);
    EXPECT_FALSE(is_running(reopened, id));
    EXPECT_EQ(engine_.started(), 0u);
    // It can be removed afterwards.
    EXPECT_TRUE(remove_job(reopened, id));
}

// A store that answers reads but refuses writes: the failed start cannot be written either,
// the download stays queued, and the pass must still end.
TEST_F(Queue, PassEndsWhenNoWriteSucceeds) {
    DownloadManager& m = open_ok();
    const auto id = add("http://h/a");
    // The trigger makes every UPDATE on downloads fail, so neither the start nor the failed start
    // can be recorded.
    exec_sql(
        "CREATE TRIGGER refuse BEFORE UPDATE ON downloads BEGIN SELECT RAISE(FAIL, 'disk "
        "full'); END;");
    // The pass runs on its own thread with a time limit; a pass that never ends would block the
    // future's destructor, so the process exits instead of hanging.
    auto pass = std::async(std::launch::async, [&] { pump_queue(m); });
    if (pass.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "pump pass did not end";
        std::_Exit(1);
    }
    EXPECT_EQ(row(id).state, DownloadState::Queued);
    EXPECT_EQ(active_count(m), 0u);
}

// The system refuses new threads (as when it is out of them): each download goes back to the
// queue as it was, answered with queued, tried once in the pass, and stays controllable.
TEST_F(Queue, RefusedTaskThreadPutsTheDownloadBackInTheQueue) {
    // Shared with the replaced thread starter: `refuse` decides whether starting a thread throws,
    // `tries` counts the attempts.
    struct Threads {
        std::atomic<bool> refuse{true};
        std::atomic<int> tries{0};
    };
    auto threads = std::make_shared<Threads>();
    start_thread_ = [threads](std::move_only_function<void()> body) {
        ++threads->tries;
        if (threads->refuse) {
            // resource_unavailable_try_again is what std::thread construction raises when the
            // system has no threads left.
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
    };
    DownloadManager& m = open_ok();
    const auto first = add("http://h/first", Priority::High);
    const auto second = add("http://h/second");
    ASSERT_TRUE(
        m.store->set_state(second, DownloadState::Queued, "Waiting for the download schedule"));
    auto receiver = subscribe(m);

    auto pass = std::async(std::launch::async, [&] { pump_queue(m); });
    if (pass.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "pump pass did not end";
        std::_Exit(1);
    }
    pass.get();
    // Two tries for two downloads: each is tried once in the pass and not retried after the
    // refusal.
    EXPECT_EQ(threads->tries.load(), 2);
    EXPECT_EQ(active_count(m), 0u);
    EXPECT_EQ(row(first).state, DownloadState::Queued);
    EXPECT_EQ(row(first).reason, std::nullopt);
    EXPECT_EQ(row(second).state, DownloadState::Queued);
    EXPECT_EQ(row(second).reason, "Waiting for the download schedule");
    // Each download is first announced as downloading and then as queued again once its thread was
    // refused, in priority order.
    const std::vector<StateChange> expected = {{first, DownloadState::Downloading},
                                               {first, DownloadState::Queued},
                                               {second, DownloadState::Downloading},
                                               {second, DownloadState::Queued}};
    EXPECT_EQ(drain(receiver), expected);

    // The downloads must stay controllable after the refusal: one can be removed, and once threads
    // are allowed again the next pass starts the other.
    EXPECT_TRUE(remove_job(m, second));
    threads->refuse = false;
    pump_queue(m);
    EXPECT_TRUE(is_running(m, first));
    EXPECT_TRUE(engine_.wait_started(1));
}

TEST_F(Queue, LiveProgressOfRunningDownloadsOnly) {
    DownloadManager& m = open_ok();
    const auto id = add("http://h/a");
    // Only a running download has live progress; a queued one gives none at all, not a zeroed
    // snapshot.
    EXPECT_FALSE(live_progress(m, id));
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    auto snapshot = live_progress(m, id);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, (ProgressSnapshot{std::nullopt, 0, 0, false}));
    // The run's TransferProgress is the object the snapshot reads, so writing its fields shows up
    // in the next live_progress: total 100, received 10, 2 workers, http3 on.
    auto progress = engine_.run(0).progress;
    progress->received = 10;
    progress->total = 100;
    progress->workers = 2;
    progress->http3 = true;
    EXPECT_EQ(*live_progress(m, id), (ProgressSnapshot{100, 10, 2, true}));
}

TEST_F(Queue, SinkRecordsPlanCheckpointsAndFinalizing) {
    DownloadManager& m = open_ok();
    const auto id = add("http://h/a");
    auto receiver = subscribe(m);
    {
        // Finalizing without a plan records an empty partial path.
        ManagerSink sink(m, id);
        ASSERT_TRUE(sink.persist_finalizing(sandbox_ / "a.bin"));
        auto finalization = m.store->get_finalization(id);
        ASSERT_TRUE(finalization && finalization->has_value());
        EXPECT_EQ((*finalization)->partial_path, std::filesystem::path{});
    }
    ManagerSink sink(m, id);
    engine::DownloadPlan plan;
    plan.name = "a.bin";
    plan.final_url = "http://h/a";
    plan.partial_path = sandbox_ / "a.bin.7.quillo-part";
    plan.total_bytes = 10;
    plan.strong_etag = "\"e\"";
    plan.segments = {{0, 10, 0}};
    ASSERT_TRUE(sink.persist_plan(plan));
    // The checkpoint's segment {0, 10, 6} has 6 bytes done, which the row stores as durable_bytes.
    ASSERT_TRUE(sink.persist_progress({{0, 10, 6}}));
    EXPECT_EQ(row(id).durable_bytes, 6u);
    ASSERT_TRUE(sink.persist_finalizing(sandbox_ / "a.bin"));
    auto finalization = m.store->get_finalization(id);
    ASSERT_TRUE(finalization && finalization->has_value());
    // After a plan was persisted, finalizing records that plan's partial path so the last step can
    // find the file.
    EXPECT_EQ((*finalization)->partial_path, plan.partial_path);
    // Each persist_finalizing announces Finalizing, the one without a plan and the one with it;
    // the plan and the checkpoint announce nothing.
    const std::vector<StateChange> expected = {{id, DownloadState::Finalizing},
                                               {id, DownloadState::Finalizing}};
    EXPECT_EQ(drain(receiver), expected);

    exec_sql(
        "CREATE TRIGGER refuse BEFORE UPDATE ON downloads BEGIN SELECT RAISE(FAIL, 'disk "
        "full'); END;");
    // Once updates are refused, the sink returns the store's error, and the trigger's message
    // reaches the caller in its text.
    auto refused = sink.persist_progress({{0, 10, 8}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("disk full"), std::string::npos);
}

// Video backend that records every job, reports a name of clip.mp4 and a size of 1234, and then
// waits until finish gives a result or the run is canceled; all its fields are guarded by `mutex`.
class FakeVideo final : public VideoBackend {
  public:
    VideoTask start_video(VideoJob job, std::shared_ptr<engine::TransferProgress> progress,
                          VideoReportHandle report, runtime::CancellationToken cancel) override {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(job);
        }
        return [this, progress, report,
                cancel]() -> std::expected<std::filesystem::path, engine::DownloadError> {
            update_video_info(report, "clip.mp4", 1234);
            progress->received = 1234;
            std::unique_lock lock(mutex);
            // The wait ends when a result is set or the cancel token is stopped; an empty result
            // afterwards means cancel won and the task answers Canceled.
            cv.wait(lock, cancel.token(), [&] { return result.has_value(); });
            if (!result) {
                return std::unexpected(engine::DownloadError::Canceled{});
            }
            return *result;
        };
    }
    std::expected<void, std::string> discard_video_files(
        const base::Uuid& id, const std::filesystem::path& destination) override {
        std::lock_guard lock(mutex);
        // Every discard is recorded with its destination folder, including one that is then
        // refused.
        discarded.emplace_back(id, destination);
        if (refuse_discard) {
            return std::unexpected(*refuse_discard);
        }
        return {};
    }
    void finish(std::filesystem::path path) {
        {
            std::lock_guard lock(mutex);
            result = std::move(path);
        }
        // Notified after the lock is released; every waiting task wakes, and any task started
        // later sees the result at once until it is reset.
        cv.notify_all();
    }

    std::mutex mutex;
    // condition_variable_any is needed for the wait that also takes a stop token.
    std::condition_variable_any cv;
    std::vector<VideoJob> jobs;
    std::optional<std::filesystem::path> result;
    std::vector<std::pair<base::Uuid, std::filesystem::path>> discarded;
    // When set, discard_video_files fails with this text.
    std::optional<std::string> refuse_discard;
};

TEST_F(Queue, VideoDownloadsRunOnTheBackend) {
    DownloadManager& m = open_ok();
    auto video = std::make_shared<FakeVideo>();
    set_video_backend(m, video);
    auto row_in = m.store->insert_download({.url = "https://v.example/watch",
                                            .dest_dir = downloads(),
                                            .rate_limit = 500,
                                            .media_format = "audio:mp3"});
    ASSERT_TRUE(row_in);
    const auto id = row_in->id;
    const std::vector<store::HeaderPair> headers = {{"referer", "https://v.example/"},
                                                    {"COOKIE", "sid=1"}};
    ASSERT_TRUE(m.store->save_secret(id, "https://v.example", headers));
    auto receiver = subscribe(m);
    pump_queue(m);
    // The name in the row changes only after the task's report, so waiting on it proves the task
    // ran and the job was recorded.
    ASSERT_TRUE(test::wait_for([&] { return row(id).name == "clip.mp4"; }));
    {
        std::lock_guard lock(video->mutex);
        ASSERT_EQ(video->jobs.size(), 1u);
        const VideoJob& job = video->jobs[0];
        EXPECT_EQ(job.link, "https://v.example/watch");
        EXPECT_EQ(job.media_format, "audio:mp3");
        EXPECT_EQ(job.rate_limit, 500u);
        ASSERT_TRUE(job.cookie_context);
        EXPECT_EQ(job.cookie_context->scope_origin, "https://v.example");
        EXPECT_EQ(job.cookie_context->cookie, "sid=1");
    }
    // The size the task reported becomes the row's total before the run ends.
    EXPECT_EQ(row(id).total_bytes, 1234u);
    video->finish(sandbox_ / "clip.mp4");
    ASSERT_TRUE(wait_not_running(id));
    EXPECT_EQ(row(id).state, DownloadState::Completed);
    EXPECT_EQ(row(id).final_path, sandbox_ / "clip.mp4");
    const std::vector<StateChange> expected = {{id, DownloadState::Downloading},
                                               {id, DownloadState::Downloading},
                                               {id, DownloadState::Completed}};
    EXPECT_EQ(wait_changes(receiver, expected.size()), expected);
}

// yt-dlp cannot be paced by the limiter: it is given the lower of the download's own limit
// and its share of the global one.
TEST_F(Queue, AVideoRunsAtTheLowerOfItsOwnAndTheGlobalLimit) {
    struct Case {
        std::optional<std::uint64_t> own;
        std::optional<std::uint64_t> global;
        std::optional<std::uint64_t> expected;
    };
    // Each row is own limit, global limit, and the rate the video job must get: the lower of two
    // set limits, the one that is set when only one is, and none when neither is.
    const Case cases[] = {{500, std::nullopt, 500},
                          {500, 300, 300},
                          {200, 300, 200},
                          {std::nullopt, 300, 300},
                          {std::nullopt, std::nullopt, std::nullopt}};
    DownloadManager& m = open_ok();
    auto video = std::make_shared<FakeVideo>();
    set_video_backend(m, video);
    for (const Case& c : cases) {
        // The global limit is stored before each row is added so the pass sees the case's value.
        ASSERT_TRUE(store_global_limit(m, c.global));
        auto row_in = m.store->insert_download({.url = "https://v.example/watch",
                                                .dest_dir = downloads(),
                                                .rate_limit = c.own,
                                                .media_format = "video:720"});
        ASSERT_TRUE(row_in);
        pump_queue(m);
        ASSERT_TRUE(test::wait_for([&] {
            std::lock_guard lock(video->mutex);
            return !video->jobs.empty();
        }));
        {
            std::lock_guard lock(video->mutex);
            EXPECT_EQ(video->jobs.back().rate_limit, c.expected)
                << c.own.value_or(0) << " " << c.global.value_or(0);
            video->jobs.clear();
        }
        video->finish(sandbox_ / "clip.mp4");
        ASSERT_TRUE(wait_not_running(row_in->id));
        std::lock_guard lock(video->mutex);
        // The result is cleared so the next case's task waits again instead of finishing at once.
        video->result.reset();
    }
}

// A video's row keeps what its runs had: the bytes of a stopped run, and the finished file's
// size as its total, whatever size the site announced.
TEST_F(Queue, AVideosRowKeepsTheBytesOfItsLastRun) {
    DownloadManager& m = open_ok();
    auto video = std::make_shared<FakeVideo>();
    set_video_backend(m, video);
    const auto id = add("https://v.example/watch", Priority::Normal, "video:720");
    pump_queue(m);
    ASSERT_TRUE(test::wait_for([&] { return row(id).name == "clip.mp4"; }));
    // The pause stops the task through its cancel token; the 1234 bytes it received must stay in
    // the row.
    ASSERT_TRUE(pause_job(m, id));
    ASSERT_TRUE(wait_not_running(id));
    EXPECT_EQ(row(id).state, DownloadState::Paused);
    EXPECT_EQ(row(id).durable_bytes, 1234u);

    ASSERT_TRUE(resume_job(m, id));
    ASSERT_TRUE(test::wait_for([&] { return is_running(m, id); }));
    {
        std::lock_guard lock(video->mutex);
        // The resumed run is a new job; clearing the list keeps the record to this run.
        video->jobs.clear();
    }
    video->finish(sandbox_ / "clip.mp4");
    ASSERT_TRUE(wait_not_running(id));
    EXPECT_EQ(row(id).state, DownloadState::Completed);
    EXPECT_EQ(row(id).durable_bytes, 1234u);
    // After completion both durable_bytes and total_bytes are 1234, the size the run reported.
    EXPECT_EQ(row(id).total_bytes, 1234u);
}

// What a video keeps for its next run goes with a delete and with a cancel, running or not;
// a completed video's delete removes only its file, and an ordinary download asks nothing of
// the backend. A folder that cannot be removed keeps the row.
TEST_F(Queue, AVideosWorkFilesGoWithItsDeleteAndItsCancel) {
    DownloadManager& m = open_ok();
    auto video = std::make_shared<FakeVideo>();
    set_video_backend(m, video);
    // Counts discards for this id in the downloads folder, the folder every video here is added
    // with.
    auto discarded = [&](const base::Uuid& id) {
        std::lock_guard lock(video->mutex);
        return std::count_if(video->discarded.begin(), video->discarded.end(),
                             [&](const auto& entry) {
                                 return entry.first == id && entry.second == downloads();
                             });
    };

    const auto running = add("https://v.example/a", Priority::Normal, "video:720");
    pump_queue(m);
    ASSERT_TRUE(test::wait_for([&] { return row(running).name == "clip.mp4"; }));
    // Canceling a running video discards its work files once.
    ASSERT_TRUE(cancel_job(m, running));
    ASSERT_TRUE(wait_not_running(running));
    EXPECT_EQ(row(running).state, DownloadState::Canceled);
    EXPECT_EQ(discarded(running), 1);

    const auto paused = add("https://v.example/b", Priority::Normal, "video:720");
    ASSERT_TRUE(m.store->set_state(paused, DownloadState::Paused, "Paused"));
    ASSERT_TRUE(cancel_job(m, paused));
    // A paused video is discarded on cancel, and again when removed, which brings its count to 2.
    EXPECT_EQ(discarded(paused), 1);
    ASSERT_TRUE(remove_job(m, paused));
    EXPECT_EQ(discarded(paused), 2);

    const auto completed = add("https://v.example/c", Priority::Normal, "video:720");
    const auto file = sandbox_.write_file("done.mp4", "video");
    // A completed video is removed by deleting its finished file; the backend is not asked to
    // discard anything.
    ASSERT_TRUE(m.store->complete_download(completed, file, std::nullopt));
    ASSERT_TRUE(remove_job(m, completed));
    EXPECT_EQ(discarded(completed), 0);
    EXPECT_FALSE(std::filesystem::exists(file));

    const auto ordinary = add("http://h/a.bin");
    ASSERT_TRUE(m.store->set_state(ordinary, DownloadState::Paused, "Paused"));
    // An ordinary download neither cancels nor removes through the video backend.
    ASSERT_TRUE(cancel_job(m, ordinary));
    ASSERT_TRUE(remove_job(m, ordinary));
    EXPECT_EQ(discarded(ordinary), 0);

    const auto refused = add("https://v.example/d", Priority::Normal, "video:720");
    ASSERT_TRUE(m.store->set_state(refused, DownloadState::Failed, "x"));
    // With discard refused, removal fails with the manager's delete message ending in the refused
    // text, and the row stays as it was.
    video->refuse_discard = "Permission denied (os error 13)";
    auto removed = remove_job(m, refused);
    ASSERT_FALSE(removed);
    EXPECT_EQ(manager_error_text(removed.error()),
              "could not delete the file (is it open in another program?): Permission denied "
              "(os error 13)");
    EXPECT_EQ(row(refused).state, DownloadState::Failed);
}

// Where a task breaks down with an exception instead of an outcome.
enum class Throws { EngineTask, VideoStart, VideoTask, VideoTaskNonStandard };

// Gives each parameter a name for the instantiated cases; the final return covers a value outside
// the enum.
std::string throws_name(Throws where) {
    switch (where) {
        case Throws::EngineTask:
            return "EngineTask";
        case Throws::VideoStart:
            return "VideoStart";
        case Throws::VideoTask:
            return "VideoTask";
        case Throws::VideoTaskNonStandard:
            return "VideoTaskNonStandard";
    }
    return "";
}

class ThrowingVideo final : public VideoBackend {
  public:
    explicit ThrowingVideo(Throws where) : where_(where) {}
    VideoTask start_video(VideoJob, std::shared_ptr<engine::TransferProgress>, VideoReportHandle,
                          runtime::CancellationToken) override {
        // VideoStart throws from start_video itself, before any task exists.
        if (where_ == Throws::VideoStart) {
            throw std::runtime_error("tool missing");
        }
        // The task copies `where` so it does not read the backend object when it runs.
        const Throws where = where_;
        return [where]() -> std::expected<std::filesystem::path, engine::DownloadError> {
            if (where == Throws::VideoTaskNonStandard) {
                // Throws an int, which does not derive from std::exception, to check that any
                // thrown value ends the task the same way.
                throw 7;
            }
            throw std::runtime_error("tool crashed");
        };
    }

  private:
    const Throws where_;
};

class TaskThrows : public testing::ManagerFixture,
                   public ::testing::WithParamInterface<Throws> {};

// The download is reported once, failed for good with a fixed text, and stays controllable.
TEST_P(TaskThrows, EndsFailedOnceAndFreesItsSlot) {
    const Throws where = GetParam();
    // For the engine case the task runner itself throws; the download is added without a media
    // format so it goes to that runner and not to the video backend.
    if (where == Throws::EngineTask) {
        runner_ = [](auto&&...) -> TaskOutcome { throw std::runtime_error("engine bug"); };
    }
    DownloadManager& m = open_ok();
    set_video_backend(m, std::make_shared<ThrowingVideo>(where));
    // The other cases add a video format so the download goes to ThrowingVideo, which throws where
    // the parameter says.
    const auto id = add("https://v.example/watch", Priority::Normal,
                        where == Throws::EngineTask ? std::nullopt
                                                    : std::optional<std::string>("video"));
    auto receiver = subscribe(m);
    pump_queue(m);
    ASSERT_TRUE(test::wait_for([&] { return row(id).state == DownloadState::Failed; }));
    ASSERT_TRUE(wait_not_running(id));
    // The outcome is announced under the pass lock, after the entry went.
    { std::lock_guard pass(m.pump_lock); }
    // Whatever was thrown and wherever, the row gets the same fixed reason, and the failure does
    // not count as an attempt.
    EXPECT_EQ(row(id).reason, "the download stopped unexpectedly");
    EXPECT_EQ(row(id).attempts, 0u);
    const std::vector<StateChange> expected = {{id, DownloadState::Downloading},
                                               {id, DownloadState::Failed}};
    // Exactly one failure is announced after the start, so the exception does not produce a second
    // report.
    EXPECT_EQ(drain(receiver), expected);
    EXPECT_TRUE(remove_job(m, id));
}

INSTANTIATE_TEST_SUITE_P(Where, TaskThrows,
                         ::testing::Values(Throws::EngineTask, Throws::VideoStart,
                                           Throws::VideoTask, Throws::VideoTaskNonStandard),
                         [](const auto& info) { return throws_name(info.param); });

// Dropping the manager stops every task and joins it; their outcomes are written first.
TEST_F(Queue, DroppingTheManagerJoinsItsTasks) {
    DownloadManager& m = open_ok();
    const auto a = add("http://h/a");
    const auto b = add("http://h/b");
    // The two downloads start through start_queue instead of a direct pass; the check waits for
    // both engine runs.
    start_queue(m);
    ASSERT_TRUE(engine_.wait_started(2));
    // Both task threads are still unjoined while they run, so the drop has threads to stop and
    // join.
    EXPECT_GE(m.unjoined_task_threads(), 2u);
    manager_.reset();
    // A separate store is opened because the manager and its store are gone; both rows were
    // written as paused before the drop ended.
    auto store = open_seed_store();
    for (const auto& id : {a, b}) {
        auto stored = store->get_download(id);
        ASSERT_TRUE(stored && stored->has_value());
        EXPECT_EQ((*stored)->state, DownloadState::Paused);
    }
}

// Runs `work` on a thread of its own: its result to come, and the thread's id.
template <class Work>
auto on_own_thread(Work work) {
    // The promise is fulfilled as the thread starts, so id.get() returns the new thread's id
    // before work finishes and the caller can ask the hooked clock whether that thread sleeps.
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    auto result = std::async(std::launch::async,
                             [work = std::move(work), started = std::move(started)]() mutable {
                                 started.set_value(std::this_thread::get_id());
                                 return work();
                             });
    return std::pair{std::move(result), id.get()};
}

// Quit after a graceful stop that ran out of time: one download stopped in time, one stops
// while the manager is being dropped, one ignores its token for good. Dropping the manager
// must end within its own limit, keep the graceful stop's queued, and leave the one that
// never stopped downloading for the next start's recovery, whatever it does afterwards.
TEST_F(Queue, DroppingTheManagerAfterATimedOutStopEndsInTime) {
    // Counts live task threads so the end of the case can wait until every task thread, including
    // one that outlives the manager, has returned.
    struct Threads {
        std::mutex mutex;
        std::condition_variable_any cv;
        int live = 0;
    };
    auto threads = std::make_shared<Threads>();
    start_thread_ = [threads](std::move_only_function<void()> body) {
        {
            std::lock_guard lock(threads->mutex);
            ++threads->live;
        }
        return std::thread([threads, body = std::move(body)]() mutable {
            body();
            // The body is destroyed before the count drops, so a count of zero also means each
            // task's captured state was released.
            body = nullptr;
            std::lock_guard lock(threads->mutex);
            --threads->live;
            threads->cv.notify_all();
        });
    };
    // The hooked clock tells which thread is sleeping on it, so the case advances time only once
    // the stopping or dropping thread waits with its limit.
    testing::HookedClock clock(clock_);
    clock_override_ = &clock;
    DownloadManager& m = open_ok();
    const auto quick = add("http://h/quick");
    clock_.advance(1ms);
    const auto late = add("http://h/late");
    clock_.advance(1ms);
    const auto stuck = add("http://h/stuck");
    // `late` and `stuck` ignore their cancel tokens until the engine finishes them; `quick` stops
    // when asked.
    engine_.make_stubborn("http://h/late");
    engine_.make_stubborn("http://h/stuck");
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(3));

    auto [stop, stopper] = on_own_thread([&] { return stop_active_downloads(m, 10s); });
    ASSERT_TRUE(test::wait_for([&] { return row(quick).state == DownloadState::Paused; }));
    // Time moves only after the stopping thread sleeps on the clock; advancing the full 10 seconds
    // then makes the graceful stop give up.
    ASSERT_TRUE(test::wait_for([&] { return clock.sleeping(stopper); }));
    clock_.advance(10s);
    ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
    // The stop reports false because two downloads were still running at its limit.
    EXPECT_FALSE(stop.get());
    // The stuck run's sink is kept so the case can check it refuses writes once the manager is
    // gone.
    std::shared_ptr<engine::DownloadSink> stuck_sink;
    for (std::size_t i = 0; i < 3; ++i) {
        if (engine_.run(i).job.url == "http://h/stuck") {
            stuck_sink = engine_.run(i).sink;
        }
    }
    ASSERT_TRUE(stuck_sink);

    auto [dropped, dropper] = on_own_thread([&] { manager_.reset(); });
    const bool waits_on_the_clock = test::wait_for([&] { return clock.sleeping(dropper); });
    EXPECT_TRUE(waits_on_the_clock) << "the drop does not wait with a limit";
    // `late` stops while the drop is waiting, so its outcome is still written before the manager
    // ends.
    engine_.finish("http://h/late", std::unexpected(engine::DownloadError::Canceled{}));
    auto store = open_seed_store();
    auto state_of = [&](const base::Uuid& id) {
        auto stored = store->get_download(id);
        // A row that cannot be read counts as failed, so only a readable downloading row keeps the
        // wait going.
        return stored && stored->has_value() ? (*stored)->state : DownloadState::Failed;
    };
    EXPECT_TRUE(test::wait_for([&] { return state_of(late) != DownloadState::Downloading; }));
    // Moving the clock by the task stop limit must end the drop even though `stuck` never stopped.
    clock_.advance(TASK_STOP_LIMIT);
    const bool in_time = dropped.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "dropping the manager hangs on a task that does not stop";
    // The task left behind comes to its end after the manager is gone: its sink refuses, and
    // its outcome is written nowhere.
    if (in_time) {
        EXPECT_FALSE(stuck_sink->persist_progress({}));
    }
    // The case's reference to the sink is released before `stuck` is let go, so the sink can be
    // freed with its task.
    stuck_sink.reset();
    engine_.finish("http://h/stuck", std::unexpected(engine::DownloadError::Canceled{}));
    dropped.get();
    {
        std::unique_lock lock(threads->mutex);
        ASSERT_TRUE(threads->cv.wait_for(lock, 10s, [&] { return threads->live == 0; }));
    }

    EXPECT_EQ(state_of(quick), DownloadState::Queued);
    // Both downloads stopped by the graceful stop or during the drop end queued for the next
    // start.
    EXPECT_EQ(state_of(late), DownloadState::Queued);
    // The task that never stopped leaves its row as downloading, for the next start's recovery to
    // handle.
    EXPECT_EQ(state_of(stuck), DownloadState::Downloading);
}

TEST(CookieHeader, FirstCookieInAnyCase) {
    // The first header whose name equals cookie in any case wins, so "a" is chosen over the later
    // "b" and Referer is ignored.
    EXPECT_EQ(cookie_header({{"Referer", "r"}, {"CoOkIe", "a"}, {"cookie", "b"}}), "a");
    // Names only containing cookie, such as cookies or set-cookie, do not match, so no cookie is
    // found.
    EXPECT_EQ(cookie_header({{"cookies", "x"}, {"set-cookie", "y"}}), std::nullopt);
}

TEST_F(Queue, UpdateVideoInfoWithoutManagerDoesNothing) {
    // A default handle is tied to no manager; the call must return without effect or crash.
    update_video_info(VideoReportHandle{}, "x", 1);
}

TEST_F(Queue, ReadOperations) {
    DownloadManager& m = open_ok();
    // The schedule is closed so no pass starts the downloads and the reads see them queued.
    close_schedule();
    const auto a = add("http://h/a");
    clock_.advance(1ms);
    const auto b = add("http://h/b");
    auto jobs = list_jobs(m);
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 2u);
    // Jobs are listed newest first: `b`, added 1 ms later, comes before `a`.
    EXPECT_EQ((*jobs)[0].id, b);
    EXPECT_EQ(load_download(m, a)->url, "http://h/a");
    // An id that no row has, to get NotFound carrying that same id.
    const auto missing = *base::Uuid::parse("00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(load_download(m, missing).error(), ManagerError(ManagerError::NotFound{missing}));
    auto segments = load_job_segments(m, a);
    ASSERT_TRUE(segments);
    // Segments load without error but are empty, since no plan was ever saved for `a`.
    EXPECT_FALSE(segments->has_value());
}

}  // namespace
}  // namespace quillo::core
