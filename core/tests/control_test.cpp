#include "core/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/live_changes.h"
#include "core/queue.h"
#include "core/tests/hooked_clock.h"
#include "core/tests/manager_fixture.h"
#include "base/os_error.h"
#include "engine/finish.h"
#include "platform/fault_file_system.h"
#include "engine/tests/origin_url.h"

namespace quillo::core {
namespace {

using store::DownloadState;
using namespace std::chrono_literals;

enum class Start {
    Running,
    Queued,
    WaitingRetry,
    Paused,
    Failed,
    Canceled,
    Completed,
    DownloadingNotRunning,
    NoRow
};
enum class Op { Pause, Cancel, Resume, Restart, Remove };

struct GridCase {
    std::string name;
    Start start;
    Op op;
    // The error's variant index, when the operation fails.
    std::optional<std::size_t> error;
    // The stored state once the task (if any) has ended; none: the row is gone.
    std::optional<DownloadState> state;
    std::optional<std::string> reason;
    // A StateChange with this state was sent by the operation itself (not by a task).
    std::optional<DownloadState> sent = std::nullopt;
};

void PrintTo(const GridCase& c, std::ostream* out) {
    *out << c.name;
}

class ControlGrid : public testing::ManagerFixture,
                    public ::testing::WithParamInterface<GridCase> {};

std::expected<void, ManagerError> apply(Op op, DownloadManager& m, const base::Uuid& id) {
    switch (op) {
        case Op::Pause:
            return pause_job(m, id);
        case Op::Cancel:
            return cancel_job(m, id);
        case Op::Resume:
            return resume_job(m, id);
        case Op::Restart:
            return restart_job(m, id);
        case Op::Remove:
            return remove_job(m, id);
    }
    return {};
}

TEST_P(ControlGrid, StateByOperation) {
    const GridCase& c = GetParam();
    DownloadManager& m = open_ok();
    const std::string url = "http://h/grid";
    base::Uuid id = *base::Uuid::parse("00000000-0000-4000-8000-0000000000aa");
    const auto final_file = sandbox_.write_file("done.bin", "x");
    if (c.start != Start::NoRow) {
        id = add(url);
        if (c.start == Start::Running) {
            pump_queue(m);
            ASSERT_TRUE(engine_.wait_started(1));
        }
    }
    // Nothing below may be started by the operations' own pump passes.
    close_schedule();
    switch (c.start) {
        case Start::WaitingRetry:
            ASSERT_TRUE(m.store->schedule_retry(id, 2, 1, "network error; retrying"));
            break;
        case Start::Paused:
        case Start::Failed:
        case Start::Canceled:
        case Start::DownloadingNotRunning: {
            const DownloadState s = c.start == Start::Paused     ? DownloadState::Paused
                                    : c.start == Start::Failed   ? DownloadState::Failed
                                    : c.start == Start::Canceled ? DownloadState::Canceled
                                                                 : DownloadState::Downloading;
            ASSERT_TRUE(m.store->set_state(id, s, "before"));
            break;
        }
        case Start::Completed:
            ASSERT_TRUE(m.store->complete_download(id, final_file, std::nullopt));
            break;
        default:
            break;
    }
    auto receiver = subscribe(m);

    auto result = apply(c.op, m, id);
    if (c.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().value.index(), *c.error) << manager_error_text(result.error());
    } else {
        ASSERT_TRUE(result) << manager_error_text(result.error());
    }
    std::stop_source stopped;
    stopped.request_stop();
    if (c.sent) {
        auto sent = receiver.receive(stopped.get_token());
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, (StateChange{id, *c.sent}));
    } else if (c.start != Start::Running) {
        EXPECT_FALSE(receiver.receive(stopped.get_token()));
    }
    if (c.start == Start::Running) {
        // A stop reaches the task through its token; otherwise the task is ended here.
        if (!engine_.run(0).token.is_cancelled()) {
            engine_.finish(url, std::unexpected(engine::DownloadError::Canceled{}));
            EXPECT_FALSE(c.op == Op::Pause || c.op == Op::Cancel);
        }
        ASSERT_TRUE(wait_not_running(id));
    }

    auto stored = m.store->get_download(id);
    ASSERT_TRUE(stored);
    if (!c.state) {
        EXPECT_FALSE(stored->has_value());
        return;
    }
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->state, *c.state);
    EXPECT_EQ((*stored)->reason, c.reason);
    if (c.state == DownloadState::Queued) {
        EXPECT_EQ((*stored)->attempts, 0u);
    }
}

constexpr std::size_t not_found = 2, running = 3, completed = 4;
const auto Q = DownloadState::Queued, P = DownloadState::Paused, C = DownloadState::Canceled,
           F = DownloadState::Failed, D = DownloadState::Completed, R = DownloadState::WaitingRetry,
           L = DownloadState::Downloading;
const std::optional<std::string> before = "before", none = std::nullopt;

const GridCase grid_cases[] = {
    // pause_job
    {"PauseRunning", Start::Running, Op::Pause, {}, P, "Paused"},
    {"PauseQueued", Start::Queued, Op::Pause, {}, P, "Paused", P},
    {"PauseWaitingRetry", Start::WaitingRetry, Op::Pause, {}, P, "Paused", P},
    {"PausePaused", Start::Paused, Op::Pause, {}, P, before},
    {"PauseFailed", Start::Failed, Op::Pause, {}, F, before},
    {"PauseCanceled", Start::Canceled, Op::Pause, {}, C, before},
    {"PauseCompleted", Start::Completed, Op::Pause, {}, D, none},
    {"PauseStale", Start::DownloadingNotRunning, Op::Pause, {}, L, before},
    {"PauseNoRow", Start::NoRow, Op::Pause, not_found, std::nullopt, none},
    // cancel_job
    {"CancelRunning", Start::Running, Op::Cancel, {}, C, "Canceled"},
    {"CancelQueued", Start::Queued, Op::Cancel, {}, C, "Canceled", C},
    {"CancelWaitingRetry", Start::WaitingRetry, Op::Cancel, {}, C, "Canceled", C},
    {"CancelPaused", Start::Paused, Op::Cancel, {}, C, "Canceled", C},
    {"CancelFailed", Start::Failed, Op::Cancel, {}, C, "Canceled", C},
    {"CancelCanceled", Start::Canceled, Op::Cancel, {}, C, "Canceled", C},
    {"CancelCompleted", Start::Completed, Op::Cancel, completed, D, none},
    {"CancelStale", Start::DownloadingNotRunning, Op::Cancel, {}, C, "Canceled", C},
    {"CancelNoRow", Start::NoRow, Op::Cancel, not_found, std::nullopt, none},
    // resume_job: the running task goes on (ended by the test, it pauses)
    {"ResumeRunning", Start::Running, Op::Resume, {}, P, "Paused"},
    {"ResumeQueued", Start::Queued, Op::Resume, {}, Q, none, Q},
    {"ResumeWaitingRetry", Start::WaitingRetry, Op::Resume, {}, Q, none, Q},
    {"ResumePaused", Start::Paused, Op::Resume, {}, Q, none, Q},
    {"ResumeFailed", Start::Failed, Op::Resume, {}, Q, none, Q},
    {"ResumeCanceled", Start::Canceled, Op::Resume, {}, Q, none, Q},
    {"ResumeCompleted", Start::Completed, Op::Resume, completed, D, none},
    {"ResumeStale", Start::DownloadingNotRunning, Op::Resume, {}, Q, none, Q},
    {"ResumeNoRow", Start::NoRow, Op::Resume, not_found, std::nullopt, none},
    // restart_job
    {"RestartRunning", Start::Running, Op::Restart, running, P, "Paused"},
    {"RestartQueued", Start::Queued, Op::Restart, {}, Q, none, Q},
    {"RestartWaitingRetry", Start::WaitingRetry, Op::Restart, {}, Q, none, Q},
    {"RestartPaused", Start::Paused, Op::Restart, {}, Q, none, Q},
    {"RestartFailed", Start::Failed, Op::Restart, {}, Q, none, Q},
    {"RestartCanceled", Start::Canceled, Op::Restart, {}, Q, none, Q},
    {"RestartCompleted", Start::Completed, Op::Restart, {}, Q, none, Q},
    {"RestartStale", Start::DownloadingNotRunning, Op::Restart, {}, Q, none, Q},
    {"RestartNoRow", Start::NoRow, Op::Restart, {}, std::nullopt, none, Q},
    // remove_job
    {"RemoveRunning", Start::Running, Op::Remove, running, P, "Paused"},
    {"RemoveQueued", Start::Queued, Op::Remove, {}, std::nullopt, none},
    {"RemoveWaitingRetry", Start::WaitingRetry, Op::Remove, {}, std::nullopt, none},
    {"RemovePaused", Start::Paused, Op::Remove, {}, std::nullopt, none},
    {"RemoveFailed", Start::Failed, Op::Remove, {}, std::nullopt, none},
    {"RemoveCanceled", Start::Canceled, Op::Remove, {}, std::nullopt, none},
    {"RemoveCompleted", Start::Completed, Op::Remove, {}, std::nullopt, none},
    {"RemoveStale", Start::DownloadingNotRunning, Op::Remove, {}, std::nullopt, none},
    {"RemoveNoRow", Start::NoRow, Op::Remove, not_found, std::nullopt, none},
};

INSTANTIATE_TEST_SUITE_P(Grid, ControlGrid, ::testing::ValuesIn(grid_cases),
                         [](const auto& info) { return info.param.name; });

class Control : public testing::ManagerFixture {};

store::PlanRecord plan_for(const std::filesystem::path& partial, bool etag) {
    return {.name = "f.bin",
            .final_url = "http://h/f",
            .partial_path = partial,
            .total_bytes = 4,
            .strong_etag = etag ? std::optional<std::string>("\"e\"") : std::nullopt,
            .segments = {{0, 4, 2}}};
}

TEST_F(Control, ResumeRefusesAnUnusablePlanThatRestartStartsOver) {
    DownloadManager& m = open_ok();
    close_schedule();
    const auto partial = sandbox_.write_file("f.bin.1.quillo-part", "ab");
    const auto id = add("http://h/f");
    ASSERT_TRUE(m.store->save_plan(id, plan_for(partial, false)));
    ASSERT_TRUE(m.store->set_state(id, DownloadState::Paused, "Paused"));
    auto resumed = resume_job(m, id);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(manager_error_text(resumed.error()),
              "this download cannot continue where it stopped; restart it instead");
    EXPECT_TRUE(std::filesystem::exists(partial));
    ASSERT_TRUE(restart_job(m, id));
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(row(id).state, DownloadState::Queued);
    EXPECT_EQ(row(id).partial_path, std::nullopt);
}

TEST_F(Control, RemoveDeletesFilesButNeverAFolder) {
    DownloadManager& m = open_ok();
    close_schedule();
    const auto partial = sandbox_.write_file("f.bin.1.quillo-part", "ab");
    const auto id = add("http://h/f");
    ASSERT_TRUE(m.store->save_plan(id, plan_for(partial, true)));
    const auto folder = sandbox_ / "folder";
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(m.store->complete_download(id, folder, std::nullopt));
    ASSERT_TRUE(remove_job(m, id));
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    const auto done = sandbox_.write_file("sub/done.bin", "x");
    const auto second = add("http://h/g");
    ASSERT_TRUE(m.store->complete_download(second, done, std::nullopt));
    // A folder that refuses the deletion keeps the file and the row.
    std::filesystem::permissions(
        sandbox_ / "sub", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto refused = remove_job(m, second);
    std::filesystem::permissions(sandbox_ / "sub", std::filesystem::perms::owner_all);
    if (::geteuid() != 0) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(manager_error_text(refused.error())
                      .rfind("could not delete the file (is it open in another program?): ", 0),
                  0u);
        EXPECT_TRUE(std::filesystem::exists(done));
        EXPECT_EQ(row(second).state, DownloadState::Completed);
        ASSERT_TRUE(remove_job(m, second));
    } else {
        ASSERT_TRUE(refused);
    }
    EXPECT_FALSE(std::filesystem::exists(done));
}

// Many at once: each download's files go as remove_job deletes them, and each that remove_job
// would refuse is kept and named, in the order given; the rest go together, unannounced.
TEST_F(Control, RemovingManyTreatsEachAsRemoveDoes) {
    platform::FaultFileSystem faults;
    fs_override_ = &faults;
    DownloadManager& m = open_ok();
    const auto busy = add("http://h/busy");
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    close_schedule();

    const auto locked_file = sandbox_.write_file("locked.bin", "open elsewhere");
    const auto locked = add("http://h/locked");
    ASSERT_TRUE(m.store->complete_download(locked, locked_file, std::nullopt));
    const auto done_file = sandbox_.write_file("done.bin", "x");
    const auto done = add("http://h/done");
    ASSERT_TRUE(m.store->complete_download(done, done_file, std::nullopt));
    const auto partial = sandbox_.write_file("f.bin.1.quillo-part", "ab");
    const auto paused = add("http://h/f");
    ASSERT_TRUE(m.store->save_plan(paused, plan_for(partial, true)));
    ASSERT_TRUE(m.store->set_state(paused, DownloadState::Paused, "Paused"));
    const auto queued = add("http://h/q");
    const auto missing = *base::Uuid::parse("00000000-0000-4000-8000-0000000000ab");
    auto receiver = subscribe(m);

    // The first deletion is the locked file's.
    faults.arm(platform::FaultOp::Remove, {.errnum = EBUSY});
    const std::vector<base::Uuid> ids = {locked, done, busy, paused, missing, queued, done};
    auto removed = remove_jobs(m, ids);
    ASSERT_TRUE(removed) << manager_error_text(removed.error());
    const std::vector<RemoveRefusal> expected = {
        {locked, ManagerError::Delete{base::os_error_text(EBUSY)}},
        {busy, ManagerError::Running{}},
        {missing, ManagerError::NotFound{missing}},
    };
    EXPECT_EQ(*removed, expected);
    EXPECT_TRUE(std::filesystem::exists(locked_file));
    EXPECT_FALSE(std::filesystem::exists(done_file));
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(*m.store->count_downloads(), 2u);
    EXPECT_EQ(row(locked).state, DownloadState::Completed);
    EXPECT_TRUE(is_running(m, busy));
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(receiver.receive(stopped.get_token()));

    // A store that refuses one row deletes none of them.
    faults.disarm(platform::FaultOp::Remove);
    const auto other = add("http://h/other");
    exec_sql("CREATE TRIGGER refuse BEFORE DELETE ON downloads WHEN old.id = '" +
             other.to_string() + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto refused = remove_jobs(m, std::vector<base::Uuid>{locked, other});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<ManagerError::Store>()) << manager_error_text(refused.error());
    EXPECT_EQ(*m.store->count_downloads(), 3u);

    engine_.finish("http://h/busy", std::unexpected(engine::DownloadError::Canceled{}));
    ASSERT_TRUE(wait_not_running(busy));
}

// A failed row whose file reached its final name, both names still linking it, as a run leaves
// it when the partial name could not be removed after the link.
base::Uuid add_failed_after_the_move(DownloadManager& m, const std::filesystem::path& final_path,
                                     const std::filesystem::path& partial, const std::string& url) {
    auto added = m.store->insert_download({.url = url, .dest_dir = final_path.parent_path()});
    EXPECT_TRUE(added);
    const base::Uuid id = added ? added->id : base::Uuid{};
    EXPECT_TRUE(m.store->save_plan(id, plan_for(partial, false)));
    EXPECT_TRUE(m.store->begin_finalization(id, partial, final_path));
    EXPECT_TRUE(m.store->set_state(id, DownloadState::Failed, "file error: gone wrong"));
    return id;
}

// Resume finishes such a move as the engine's finish would have: the partial name goes (its
// failure is the resume's, and the row waits as it was), the folder is synced, the mark of the
// web is written and the digest recorded; nothing runs.
TEST_F(Control, ResumeFinishesAMoveAsTheEngineWould) {
    platform::FaultFileSystem faults;
    fs_override_ = &faults;
    DownloadManager& m = open_ok();
    const auto final_path = sandbox_.write_file("done.bin", "data");
    const auto partial = sandbox_ / "done.bin.1.quillo-part";
    std::filesystem::create_hard_link(final_path, partial);
    const auto id = add_failed_after_the_move(m, final_path, partial, "http://h/done.bin?k=1");

    faults.arm(platform::FaultOp::Remove, {.errnum = EACCES});
    auto refused = resume_job(m, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(manager_error_text(refused.error()),
              "file error: " + base::os_error_text(EACCES));
    EXPECT_EQ(row(id).state, DownloadState::Failed);
    EXPECT_TRUE(std::filesystem::exists(partial));
    ASSERT_TRUE(m.store->get_finalization(id).value().has_value());

    const std::uint64_t syncs = faults.calls(platform::FaultOp::SyncFolder);
    ASSERT_TRUE(resume_job(m, id));
    const store::DownloadRecord done = row(id);
    EXPECT_EQ(done.state, DownloadState::Completed);
    EXPECT_EQ(done.final_path, final_path);
    EXPECT_EQ(done.partial_path, std::nullopt);
    EXPECT_EQ(done.actual_sha256,
              "3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7");
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(sandbox_.read_file("done.bin"), "data");
    EXPECT_EQ(faults.calls(platform::FaultOp::SyncFolder), syncs + 1);
    EXPECT_EQ(faults.calls(platform::FaultOp::SetXattr), 1u);
    test::expect_origin_url(final_path, "http://h/done.bin");
    EXPECT_EQ(engine_.started(), 0u);
}

// Remove of such a row deletes the file its move made, which the row itself does not name yet;
// a final name that holds another file (the move was not done) is left alone.
TEST_F(Control, RemoveDeletesTheFileOfAFinishedMove) {
    DownloadManager& m = open_ok();
    const auto moved = sandbox_.write_file("moved.bin", "data");
    const auto moved_partial = sandbox_ / "moved.bin.1.quillo-part";
    std::filesystem::create_hard_link(moved, moved_partial);
    const auto moved_id = add_failed_after_the_move(m, moved, moved_partial, "http://h/moved.bin");
    ASSERT_TRUE(remove_job(m, moved_id));
    EXPECT_FALSE(std::filesystem::exists(moved));
    EXPECT_FALSE(std::filesystem::exists(moved_partial));

    const auto other = sandbox_.write_file("other.bin", "someone else's");
    const auto other_partial = sandbox_.write_file("other.bin.1.quillo-part", "data");
    const auto other_id = add_failed_after_the_move(m, other, other_partial, "http://h/other.bin");
    ASSERT_TRUE(remove_job(m, other_id));
    EXPECT_EQ(sandbox_.read_file("other.bin"), "someone else's");
    EXPECT_FALSE(std::filesystem::exists(other_partial));
    auto gone = m.store->get_download(other_id);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
}

// The pump starts the download while restart or remove is between its check and its change:
// both must see it running, never delete the file a new task writes to.
TEST_F(Control, RestartAndRemoveCheckAndChangeUnderPumpLock) {
    DownloadManager& m = open_ok();
    const auto partial = sandbox_.write_file("f.bin.1.quillo-part", "ab");
    const auto id = add("http://h/f");
    ASSERT_TRUE(m.store->save_plan(id, plan_for(partial, true)));
    ASSERT_TRUE(m.store->set_state(id, DownloadState::Paused, "Paused"));
    for (auto op : {Op::Restart, Op::Remove}) {
        std::unique_lock pass(m.pump_lock);
        auto result = std::async(std::launch::async, [&] { return apply(op, m, id); });
        {
            std::lock_guard lock(m.running_map.mutex);
            m.running_map.entries[id] =
                RunningDownload{{}, std::make_shared<engine::TransferProgress>(), nullptr, {}};
        }
        pass.unlock();
        auto outcome = result.get();
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().is<ManagerError::Running>());
        EXPECT_TRUE(std::filesystem::exists(partial));
        std::lock_guard lock(m.running_map.mutex);
        m.running_map.entries.erase(id);
    }
}

TEST_F(Control, GracefulStopWaitsAtMostTheLimit) {
    DownloadManager& m = open_ok();
    const auto quick = add("http://h/quick");
    clock_.advance(1ms);
    const auto stuck = add("http://h/stuck");
    engine_.make_stubborn("http://h/stuck");
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(2));

    auto stop = std::async(std::launch::async, [&] { return stop_active_downloads(m, 10s); });
    ASSERT_TRUE(test::wait_for([&] { return row(quick).state == DownloadState::Paused; }));
    // Only the waiting side sleeps on the clock now.
    ASSERT_TRUE(test::wait_for([&] { return clock_.sleepers() >= 1; }));
    clock_.advance(10s);
    ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(stop.get());
    EXPECT_EQ(row(quick).state, DownloadState::Queued);
    EXPECT_EQ(row(quick).reason, std::nullopt);
    EXPECT_EQ(row(stuck).state, DownloadState::Downloading);
    EXPECT_EQ(m.max_active.load(), 0u);

    // Nothing starts after the stop.
    pump_queue(m);
    EXPECT_EQ(engine_.started(), 2u);
    // One that stops after the stop is over is put back in the queue all the same.
    engine_.finish("http://h/stuck", std::unexpected(engine::DownloadError::Canceled{}));
    ASSERT_TRUE(wait_not_running(stuck));
    EXPECT_EQ(row(stuck).state, DownloadState::Queued);
    EXPECT_EQ(row(stuck).reason, std::nullopt);
}

TEST_F(Control, GracefulStopWithinTheLimitRequeuesAll) {
    DownloadManager& m = open_ok();
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(add("http://h/" + std::to_string(i)));
    }
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(3));
    EXPECT_TRUE(stop_active_downloads(m, 10s));
    for (const auto& id : ids) {
        EXPECT_EQ(row(id).state, DownloadState::Queued);
        EXPECT_EQ(row(id).reason, std::nullopt);
    }

    // A new count is stored for the next run but starts nothing in this one.
    ASSERT_TRUE(store_max_active(m, 5));
    EXPECT_EQ(*m.store->get_setting("max_active_files"), "5");
    EXPECT_EQ(m.max_active.load(), 0u);
    EXPECT_EQ(engine_.started(), 3u);
    EXPECT_EQ(active_count(m), 0u);
}

// A cancel that lands after the stop has paused the download stays a cancel.
TEST_F(Control, GracefulStopKeepsACancelMadeAfterThePause) {
    testing::HookedClock clock(clock_);
    std::atomic<bool> armed{false};
    std::atomic<bool> landed{false};
    base::Uuid id;
    // The cancel, written by another connection as soon as the row is paused.
    clock.hook = [&] {
        if (!armed.load() || landed.load()) {
            return;
        }
        sqlite3* db = nullptr;
        if (sqlite3_open(database().c_str(), &db) == SQLITE_OK) {
            const std::string sql =
                "UPDATE downloads SET state = 'canceled', reason = 'Canceled' WHERE id = '" +
                id.to_string() + "' AND state = 'paused'";
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
                sqlite3_changes(db) > 0) {
                landed.store(true);
            }
        }
        sqlite3_close(db);
    };
    clock_override_ = &clock;
    DownloadManager& m = open_ok();
    id = add("http://h/a");
    armed.store(true);
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    EXPECT_TRUE(stop_active_downloads(m, 10s));
    EXPECT_TRUE(landed.load());
    EXPECT_EQ(row(id).state, DownloadState::Canceled);
    EXPECT_EQ(row(id).reason, "Canceled");
    // The manager goes before the clock it runs on.
    manager_.reset();
}

// A quit whose pause the store cannot write does not wait out its limit: the download has
// stopped, and shows so, though its row could not take it.
TEST_F(Control, AGracefulStopIsNotHeldUpByAPauseTheStoreRefuses) {
    DownloadManager& m = open_ok();
    const auto id = add("http://h/a");
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    exec_sql(
        "CREATE TRIGGER refuse BEFORE UPDATE ON downloads BEGIN SELECT RAISE(FAIL, 'disk full'); "
        "END;");
    auto stop = std::async(std::launch::async, [&] { return stop_active_downloads(m, 10s); });
    const bool in_time = stop.wait_for(5s) == std::future_status::ready;
    // Ends a wait that did not end by itself.
    clock_.advance(10s);
    EXPECT_TRUE(in_time);
    EXPECT_TRUE(stop.get());
    const auto shown = load_download(m, id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->state, DownloadState::Failed);
    EXPECT_EQ(shown->reason, "database error: disk full");
}

// "Pause all" reaching a queued download just as a pass starts it: the pass gets in between
// the operation's read of the row and its write, if the pass's lock lets it. The command must
// not be lost either way: the download ends stopped and not running, or its new task is told
// to stop.
TEST_F(Control, PauseAndCancelAreNotLostToAStartingPass) {
    testing::HookedClock clock(clock_);
    std::atomic<bool> armed{false};
    DownloadManager* manager = nullptr;
    base::Uuid target;
    runtime::CancellationToken token;
    std::atomic<bool> started{false};
    clock.hook = [&] {
        if (!armed.exchange(false)) {
            return;
        }
        // The pass runs on a thread of its own, as the pump does; it starts only when no one
        // holds the pass lock.
        std::thread pass([&] {
            if (!manager->pump_lock.try_lock()) {
                return;
            }
            {
                std::lock_guard lock(manager->running_map.mutex);
                manager->running_map.entries[target] = RunningDownload{
                    token, std::make_shared<engine::TransferProgress>(), nullptr, {}};
            }
            (void)manager->store->set_state(target, DownloadState::Downloading, std::nullopt);
            started.store(true);
            manager->pump_lock.unlock();
        });
        pass.join();
    };
    clock_override_ = &clock;
    DownloadManager& m = open_ok();
    manager = &m;
    close_schedule();

    const struct {
        Op op;
        StopIntent intent;
        DownloadState state;
        std::string reason;
    } cases[] = {{Op::Pause, StopIntent::Pause, DownloadState::Paused, "Paused"},
                 {Op::Cancel, StopIntent::Cancel, DownloadState::Canceled, "Canceled"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        target = add("http://h/" + c.reason);
        token = runtime::CancellationToken{};
        started.store(false);
        armed.store(true);
        ASSERT_TRUE(apply(c.op, m, target));
        EXPECT_FALSE(armed.load());
        if (started.load()) {
            std::lock_guard lock(m.running_map.mutex);
            EXPECT_TRUE(token.is_cancelled());
            EXPECT_EQ(m.running_map.entries.at(target).stop_intent, c.intent);
            m.running_map.entries.erase(target);
        } else {
            EXPECT_FALSE(is_running(m, target));
            EXPECT_EQ(row(target).state, c.state);
            EXPECT_EQ(row(target).reason, c.reason);
        }
    }
    // The manager goes before the clock it runs on.
    manager_.reset();
}

// A pass that is starting a download when the stop begins: the stop waits for the pass and
// stops what it started.
TEST_F(Control, GracefulStopEndsNewStartsBeforeItLooks) {
    DownloadManager& m = open_ok();
    const auto id = add("http://h/late");
    runtime::CancellationToken token;
    std::unique_lock pass(m.pump_lock);
    auto stop = std::async(std::launch::async, [&] { return stop_active_downloads(m, 10s); });
    ASSERT_TRUE(test::wait_for([&] { return m.max_active.load() == 0; }));
    {
        std::lock_guard lock(m.running_map.mutex);
        m.running_map.entries[id] =
            RunningDownload{token, std::make_shared<engine::TransferProgress>(), nullptr, {}};
    }
    pass.unlock();
    ASSERT_TRUE(test::wait_for([&] { return token.is_cancelled(); }));
    {
        std::lock_guard lock(m.running_map.mutex);
        m.running_map.entries.erase(id);
    }
    ASSERT_TRUE(m.store->set_state(id, DownloadState::Paused, "Paused"));
    send_state_change(m, id, DownloadState::Paused);
    ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stop.get());
    EXPECT_EQ(row(id).state, DownloadState::Queued);
}

TEST_F(Control, WaitUntilStoppedForAGoneRowIsDone) {
    DownloadManager& m = open_ok();
    const auto gone = *base::Uuid::parse("00000000-0000-4000-8000-0000000000bb");
    EXPECT_TRUE(wait_until_stopped(m, {gone}));
}

TEST_F(Control, ScheduleClosingStopsAndReopeningRestarts) {
    base::LocalTime noon{.year = 2026, .month = 12, .day = 14, .weekday = 1, .minute_of_day = 720};
    clock_.set_local(noon);
    DownloadManager& m = open_ok();
    const auto a = add("http://h/a");
    start_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    // 13:00 to 14:00 every day: closed at noon. The next tick stops the download.
    ASSERT_TRUE(store_schedule(m, Schedule{780, 840, 127, true}));
    ASSERT_TRUE(wait_not_running(a));
    EXPECT_EQ(row(a).state, DownloadState::Queued);
    EXPECT_EQ(row(a).reason, "Waiting for the download schedule");
    EXPECT_EQ(engine_.started(), 1u);

    noon.minute_of_day = 790;
    clock_.set_local(noon);
    clock_.advance(20s);
    ASSERT_TRUE(engine_.wait_started(2));
    EXPECT_EQ(row(a).state, DownloadState::Downloading);
}

TEST_F(Control, LiveChangesReachRunningDownloads) {
    DownloadManager& m = open_ok();
    const auto a = add("http://h/a");
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    auto bandwidth = engine_.run(0).job.bandwidth;
    ASSERT_TRUE(apply_priority(m, a, store::Priority::High));
    EXPECT_EQ(m.limiter->inspect(*bandwidth)->weight, engine::PRIORITY_WEIGHTS[2]);
    ASSERT_TRUE(apply_file_limit(m, a, 4096));
    EXPECT_EQ(m.limiter->inspect(*bandwidth)->rate, 4096u);
    ASSERT_TRUE(apply_file_limit(m, a, std::nullopt));
    EXPECT_EQ(m.limiter->inspect(*bandwidth)->rate, std::nullopt);
    EXPECT_EQ(row(a).priority, store::Priority::High);

    // Lowering the count stops nothing; 0 counts as 1.
    add("http://h/b");
    ASSERT_TRUE(store_max_active(m, 0));
    EXPECT_EQ(m.max_active.load(), 1u);
    EXPECT_EQ(*m.store->get_setting("max_active_files"), "1");
    EXPECT_TRUE(is_running(m, a));
    EXPECT_EQ(engine_.started(), 1u);
}

}  // namespace
}  // namespace quillo::core
