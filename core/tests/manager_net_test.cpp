// The manager with the real engine against a loopback server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/os_error.h"
#include "core/add.h"
#include "core/control.h"
#include "core/live_changes.h"
#include "core/probe_link.h"
#include "core/queue.h"
#include "core/tests/manager_fixture.h"
#include "engine/file_names.h"
#include "engine/finish.h"
#include "engine/tests/origin_url.h"
#include "platform/fault_file_system.h"
#include "test/support/loopback_server.h"

namespace quillo::core {
namespace {

using store::DownloadState;
using namespace std::chrono_literals;

std::vector<StateChange> received_for(runtime::BroadcastReceiver<StateChange>& receiver,
                                      const base::Uuid& id, DownloadState last) {
    std::vector<StateChange> changes;
    std::stop_source never;
    for (;;) {
        auto change = receiver.receive(never.get_token());
        if (!change) {
            ADD_FAILURE() << "broadcast ended";
            return changes;
        }
        if (change->id != id) {
            continue;
        }
        changes.push_back(*change);
        if (change->state == last || change->state == DownloadState::Failed) {
            return changes;
        }
    }
}

class ManagerNet : public testing::ManagerFixture {
  protected:
    ManagerNet() {
        real_engine_ = true;
        clock_override_ = &base::system_clock();
    }

    DownloadManager& open_fast() {
        ManagerConfig config;
        // Checkpoints often, so that a pause has durable progress to resume from.
        config.engine_config.checkpoint_interval = 50ms;
        config.engine_config.checkpoint_bytes = 64 * 1024;
        return open_ok(config);
    }

    std::string file_text(const store::DownloadRecord& r) {
        return r.final_path ? sandbox_.read_file(r.final_path->filename().string()) : "";
    }

    // Offsets of the range requests for `path` from request number `from` on, the probe's
    // first byte left out.
    std::vector<std::uint64_t> range_starts(const std::string& path, std::size_t from) {
        std::vector<std::uint64_t> starts;
        const auto requests = server_.requests_for(path);
        for (std::size_t i = from; i < requests.size(); ++i) {
            auto range = requests[i].header("Range");
            if (range && *range != "bytes=0-0") {
                starts.push_back(std::stoull(range->substr(6)));
            }
        }
        return starts;
    }

    // "/slow.bin", `size` bytes of `seed` at 1 MB/s, started and run until `durable` bytes of
    // it are saved.
    base::Uuid start_slow(DownloadManager& m, std::uint64_t size, std::uint32_t seed,
                          std::uint64_t durable) {
        server_.serve("/slow.bin", {.size = size, .seed = seed, .rate_limit = 1'000'000});
        const auto id = add(server_.url("/slow.bin"));
        start_queue(m);
        EXPECT_TRUE(test::wait_for([&] { return row(id).durable_bytes >= durable; }));
        return id;
    }

    // Resumes the download of `path` (the server's body of `seed`) and checks that it completes
    // with the server's bytes, fetching nothing before `durable` again.
    void resume_to_completion(DownloadManager& m, const base::Uuid& id, const std::string& path,
                              std::uint64_t seed, std::uint64_t size, std::uint64_t durable) {
        const std::size_t before = server_.requests_for(path).size();
        auto receiver = subscribe(m);
        ASSERT_TRUE(resume_job(m, id));
        received_for(receiver, id, DownloadState::Completed);
        ASSERT_TRUE(wait_not_running(id));
        const store::DownloadRecord done = row(id);
        ASSERT_EQ(done.state, DownloadState::Completed);
        EXPECT_EQ(file_text(done), test::LoopbackServer::body(seed, 0, size));
        const auto starts = range_starts(path, before);
        ASSERT_FALSE(starts.empty());
        for (const auto start : starts) {
            EXPECT_GE(start, durable);
        }
    }

    test::LoopbackServer server_;
};

TEST_F(ManagerNet, PumpedDownloadCompletesAndIsAnnounced) {
    constexpr std::uint64_t size = 300'000;
    server_.serve("/file.bin", {.size = size, .seed = 7});
    DownloadManager& m = open_fast();
    auto receiver = subscribe(m);
    const auto id = add(server_.url("/file.bin"));
    start_queue(m);

    const std::vector<StateChange> expected = {{id, DownloadState::Downloading},
                                               {id, DownloadState::Finalizing},
                                               {id, DownloadState::Completed}};
    EXPECT_EQ(received_for(receiver, id, DownloadState::Completed), expected);
    ASSERT_TRUE(wait_not_running(id));
    const store::DownloadRecord r = row(id);
    EXPECT_EQ(r.state, DownloadState::Completed);
    EXPECT_EQ(r.total_bytes, size);
    EXPECT_EQ(file_text(r), test::LoopbackServer::body(7, 0, size));
}

// A finish that fails once the file has its final name (the folder not synced, the partial
// name not removed) fails the download with the truth; resuming or restarting it completes
// that file, without fetching or moving it once more into a second copy. So does a download
// that cannot resume (a server without ranges): its plan does not matter once the file is done.
TEST_F(ManagerNet, AFinishThatFailedAfterTheMoveIsCompletedByResume) {
    enum class Then { Resume, Restart };
    struct Case {
        const char* name;
        platform::FaultOp op;
        std::uint64_t nth;  // the folder is synced once before the move, for the partial file
        int errnum;
        bool ranges;
        Then then;
    };
    const Case cases[] = {
        {"sync", platform::FaultOp::SyncFolder, 2, EIO, true, Then::Resume},
        {"remove", platform::FaultOp::Remove, 1, EACCES, true, Then::Resume},
        {"sync-no-ranges", platform::FaultOp::SyncFolder, 2, EIO, false, Then::Resume},
        {"sync-restart", platform::FaultOp::SyncFolder, 2, EIO, true, Then::Restart},
        {"sync-no-ranges-restart", platform::FaultOp::SyncFolder, 2, EIO, false, Then::Restart},
    };
    constexpr std::uint64_t size = 300'000;
    platform::FaultFileSystem faults;
    fs_override_ = &faults;
    DownloadManager& m = open_fast();
    start_queue(m);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name + ".bin";
        server_.serve(path, {.size = size, .seed = 7, .ranges = c.ranges});
        const std::filesystem::path folder = sandbox_ / c.name;
        std::filesystem::create_directories(folder);
        auto added = m.store->insert_download({.url = server_.url(path), .dest_dir = folder});
        ASSERT_TRUE(added);
        const base::Uuid id = added->id;
        faults.arm(c.op, {.nth = c.nth, .errnum = c.errnum});
        {
            auto receiver = subscribe(m);
            pump_queue(m);
            received_for(receiver, id, DownloadState::Completed);
        }
        ASSERT_TRUE(wait_not_running(id));
        const store::DownloadRecord failed = row(id);
        ASSERT_EQ(failed.state, DownloadState::Failed);
        const std::string cause = c.op == platform::FaultOp::SyncFolder
                                      ? "cannot sync the download folder: "
                                      : "";
        EXPECT_EQ(failed.reason, "file error: " + cause + base::os_error_text(c.errnum));
        const std::string file = std::string(c.name) + "/" + c.name + ".bin";
        EXPECT_EQ(sandbox_.read_file(file), test::LoopbackServer::body(7, 0, size));

        const std::size_t requests = server_.requests_for(path).size();
        auto receiver = subscribe(m);
        ASSERT_TRUE(c.then == Then::Resume ? resume_job(m, id) : restart_job(m, id));
        received_for(receiver, id, DownloadState::Completed);
        ASSERT_TRUE(wait_not_running(id));
        const store::DownloadRecord done = row(id);
        EXPECT_EQ(done.state, DownloadState::Completed);
        EXPECT_EQ(done.final_path, sandbox_ / file);
        EXPECT_EQ(server_.requests_for(path).size(), requests);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{std::string(c.name) + ".bin"});
        EXPECT_EQ(sandbox_.read_file(file), test::LoopbackServer::body(7, 0, size));
        // As the engine's own finish leaves it: the digest and the mark of the web.
        auto digest = engine::hash_file(sandbox_ / file);
        ASSERT_TRUE(digest);
        EXPECT_EQ(done.actual_sha256, digest->sha256);
        test::expect_origin_url(sandbox_ / file, server_.url(path));
    }
}

TEST_F(ManagerNet, PauseThenResumeGoesOnFromTheDurableOffset) {
    constexpr std::uint64_t size = 2'000'000;
    DownloadManager& m = open_fast();
    const auto id = start_slow(m, size, 3, 200'000);
    ASSERT_TRUE(pause_job(m, id));
    ASSERT_TRUE(wait_not_running(id));
    const store::DownloadRecord paused = row(id);
    ASSERT_EQ(paused.state, DownloadState::Paused);
    ASSERT_TRUE(paused.partial_path);
    EXPECT_TRUE(std::filesystem::exists(*paused.partial_path));

    ASSERT_NO_FATAL_FAILURE(
        resume_to_completion(m, id, "/slow.bin", 3, size, paused.durable_bytes));
    EXPECT_FALSE(std::filesystem::exists(*paused.partial_path));
}

// A write that fails while a download runs, in the store (its disk full, so that neither the
// checkpoints nor the outcome can be saved) or in the download's own file, stops the download
// at once and shows it failed with the system's text, whether or not its row could take that;
// while the store cannot write, the controls answer with its text; once the space is back,
// Resume goes on from the last durable checkpoint.
TEST_F(ManagerNet, AFullDiskStopsTheDownloadInSightAndResumeGoesOn) {
    struct Case {
        const char* name;
        bool store;
        std::string reason;
    };
    const Case cases[] = {
        {"store", true,
         "file error: cannot save progress: database error: database or disk is full"},
        {"file", false, "file error: " + base::os_error_text(ENOSPC)},
    };
    constexpr std::uint64_t size = 2'000'000;
    test::FullDiskVfs& disk = full_disk();
    platform::FaultFileSystem faults;
    fs_override_ = &faults;
    DownloadManager& m = open_fast();
    start_queue(m);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name + ".bin";
        server_.serve(path, {.size = size, .seed = 3, .rate_limit = 1'000'000});
        auto receiver = subscribe(m);
        const auto id = add(server_.url(path));
        pump_queue(m);
        ASSERT_TRUE(test::wait_for([&] { return row(id).durable_bytes >= 200'000; }));
        if (c.store) {
            disk.fill();
        } else {
            faults.arm(platform::FaultOp::Write, {.errnum = ENOSPC, .repeat = true});
        }
        const auto changes = received_for(receiver, id, DownloadState::Completed);
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back().state, DownloadState::Failed);
        ASSERT_TRUE(wait_not_running(id));
        auto shown = load_download(m, id);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->state, DownloadState::Failed);
        EXPECT_EQ(shown->reason, c.reason);
        auto listed = list_jobs(m);
        ASSERT_TRUE(listed);
        ASSERT_FALSE(listed->empty());
        EXPECT_EQ(listed->front().state, DownloadState::Failed);
        EXPECT_EQ(listed->front().reason, c.reason);
        const std::uint64_t durable = row(id).durable_bytes;

        if (c.store) {
            const std::string full = "database error: database or disk is full";
            auto resumed = resume_job(m, id);
            ASSERT_FALSE(resumed);
            EXPECT_EQ(manager_error_text(resumed.error()), full);
            auto removed = remove_job(m, id);
            ASSERT_FALSE(removed);
            EXPECT_EQ(manager_error_text(removed.error()), full);
            EXPECT_EQ(load_download(m, id)->reason, c.reason);
            disk.free_space();
        } else {
            faults.disarm(platform::FaultOp::Write);
        }
        ASSERT_NO_FATAL_FAILURE(resume_to_completion(m, id, path, 3, size, durable));
    }
}

// The partial file deleted while the download runs: the download fails at its next checkpoint
// with the path in its reason, and Resume starts it again from the beginning to a whole file.
TEST_F(ManagerNet, APartialFileDeletedWhileRunningFailsAndResumeStartsAgain) {
    constexpr std::uint64_t size = 2'000'000;
    DownloadManager& m = open_fast();
    const auto id = start_slow(m, size, 4, 100'000);
    const std::filesystem::path partial = *row(id).partial_path;
    std::filesystem::remove(partial);
    ASSERT_TRUE(test::wait_for([&] { return row(id).state == DownloadState::Failed; }));
    ASSERT_TRUE(wait_not_running(id));
    EXPECT_EQ(row(id).reason, "file error: the partial file was deleted or moved: " + partial.string());
    EXPECT_LT(server_.bytes_sent(), size);

    ASSERT_NO_FATAL_FAILURE(resume_to_completion(m, id, "/slow.bin", 4, size, 0));
}

// A server that asks for a wait longer than the engine's back-off gets the manager's retry
// instead: the row waits with its reason and time, and its running place goes to the next one.
TEST_F(ManagerNet, ALongRetryAfterWaitsInTheQueueAndFreesTheRunningPlace) {
    server_.serve("/busy.bin", {.size = 1000, .seed = 1});
    server_.serve("/next.bin", {.size = 1000, .seed = 2});
    server_.push_fault("/busy.bin", test::Fault::status_code(503, "3600"));
    ManagerConfig config;
    config.default_max_active = 1;
    DownloadManager& m = open_ok(config);
    const auto busy = add(server_.url("/busy.bin"));
    start_queue(m);
    ASSERT_TRUE(test::wait_for([&] { return row(busy).state == DownloadState::WaitingRetry; }));
    const store::DownloadRecord waiting = row(busy);
    EXPECT_EQ(waiting.reason, "server returned HTTP 503; retrying in 3600s (retry 1 of 5)");
    ASSERT_TRUE(waiting.retry_at);
    EXPECT_GE(*waiting.retry_at, base::system_clock().now_unix_ms() + 3590 * 1000);
    EXPECT_EQ(server_.requests_for("/busy.bin").size(), 1u);

    const auto next = add(server_.url("/next.bin"));
    pump_queue(m);
    ASSERT_TRUE(test::wait_for([&] { return row(next).state == DownloadState::Completed; }));
    EXPECT_EQ(row(busy).state, DownloadState::WaitingRetry);
}

TEST_F(ManagerNet, RestartFetchesFromZeroAndRemoveDeletesThePartialFile) {
    DownloadManager& m = open_fast();
    const auto id = start_slow(m, 2'000'000, 5, 100'000);
    ASSERT_TRUE(pause_job(m, id));
    ASSERT_TRUE(wait_not_running(id));
    const auto first_partial = *row(id).partial_path;

    const std::size_t before = server_.requests_for("/slow.bin").size();
    ASSERT_TRUE(restart_job(m, id));
    EXPECT_FALSE(std::filesystem::exists(first_partial));
    ASSERT_TRUE(test::wait_for([&] { return row(id).durable_bytes >= 100'000; }));
    const auto starts = range_starts("/slow.bin", before);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front(), 0u);

    ASSERT_TRUE(pause_job(m, id));
    ASSERT_TRUE(wait_not_running(id));
    const auto second_partial = *row(id).partial_path;
    ASSERT_TRUE(std::filesystem::exists(second_partial));
    ASSERT_TRUE(remove_job(m, id));
    EXPECT_FALSE(std::filesystem::exists(second_partial));
    EXPECT_FALSE(m.store->get_download(id)->has_value());
}

TEST_F(ManagerNet, ProbeOfACapturedLink) {
    server_.serve(
        "/report",
        {.size = 1000,
         .headers = {{"Content-Disposition", "attachment; filename=\"q3 report?.pdf\""}}});
    server_.serve("/gone", {.size = 10});
    server_.push_fault("/gone", test::Fault::status_code(404));
    DownloadManager& m = open_fast();

    const BrowserContext context{server_.origin(),
                                 {{"Cookie", "sid=1"}, {"Authorization", "Bearer x"}}};
    auto summary = probe_download_link(m, "  " + server_.url("/report") + " ", context);
    ASSERT_TRUE(summary) << manager_error_text(summary.error());
    EXPECT_EQ(summary->total, 1000u);
    EXPECT_TRUE(summary->accepts_ranges);
    ASSERT_TRUE(summary->file_name);
    EXPECT_EQ(*summary->file_name, engine::clean_file_name("q3 report?.pdf"));
    const auto sent = server_.requests_for("/report").back();
    EXPECT_EQ(sent.header("Cookie"), "sid=1");
    EXPECT_EQ(sent.header("Authorization"), std::nullopt);
    EXPECT_EQ(sent.header("Range"), "bytes=0-0");

    const BrowserContext elsewhere{"http://other.example", {{"cookie", "sid=1"}}};
    auto refused = probe_download_link(m, server_.url("/report"), elsewhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(manager_error_text(refused.error()),
              "invalid request: browser context must belong to the link's own site");
    EXPECT_EQ(server_.requests_for("/report").size(), 1u);

    auto missing = probe_download_link(m, server_.url("/gone"), std::nullopt);
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().is<ManagerError::Engine>());
    EXPECT_TRUE(missing.error()
                    .get_if<ManagerError::Engine>()
                    ->error.is<engine::DownloadError::NotFound>());
    auto ftp = probe_download_link(m, "ftp://127.0.0.1/x", std::nullopt);
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error(),
              ManagerError(engine::DownloadError(engine::DownloadError::UnsupportedScheme{"ftp"})));
    auto not_a_link = probe_download_link(m, "not a link", std::nullopt);
    ASSERT_FALSE(not_a_link);
    EXPECT_TRUE(not_a_link.error()
                    .get_if<ManagerError::Engine>()
                    ->error.is<engine::DownloadError::InvalidUrl>());
}

// A password in a link is sealed: the database never holds it, nor its Basic form, and the
// link kept and shown has no user information; yet every request of the download logs in with
// it, through a redirect, after the program was quit and opened again, and when the finished
// download is restarted.
TEST_F(ManagerNet, ALinksPasswordLogsInAfterARestartAndIsNeverStoredInTheClear) {
    constexpr std::uint64_t size = 1'000'000;
    const std::string basic = "Basic dXNlcjpzM2NyZXQtcHc=";  // user:s3cret-pw
    server_.serve("/private.bin",
                  {.size = size, .seed = 11, .rate_limit = 1'000'000, .authorization = basic});
    server_.serve_redirect("/go", "private.bin");
    const std::string link =
        "http://user:s3cret-pw@127.0.0.1:" + std::to_string(server_.port()) + "/go";

    DownloadManager& first = open_fast();
    auto probed = probe_download_link(first, link, std::nullopt);
    ASSERT_TRUE(probed) << manager_error_text(probed.error());
    EXPECT_EQ(probed->final_url, server_.url("/private.bin"));

    const auto id = add_download(first, link, downloads(), {});
    ASSERT_TRUE(id) << manager_error_text(id.error());
    start_queue(first);
    ASSERT_TRUE(test::wait_for([&] { return row(*id).durable_bytes >= 200'000; }));
    ASSERT_TRUE(stop_active_downloads(first, 10s));
    const std::uint64_t durable = row(*id).durable_bytes;
    manager_.reset();

    const std::size_t before = server_.requests_for("/private.bin").size();
    DownloadManager& second = open_fast();
    start_queue(second);
    // Runs the download to its end after `control`, and gives the finished row.
    auto completed_after = [&](auto control) {
        auto receiver = subscribe(second);
        if (!control(second, *id)) {
            ADD_FAILURE() << "refused";
            return row(*id);
        }
        received_for(receiver, *id, DownloadState::Completed);
        EXPECT_TRUE(wait_not_running(*id));
        const store::DownloadRecord r = row(*id);
        EXPECT_EQ(r.state, DownloadState::Completed) << r.reason.value_or("");
        EXPECT_EQ(file_text(r), test::LoopbackServer::body(11, 0, size));
        return r;
    };
    const store::DownloadRecord done = completed_after(resume_job);
    const auto starts = range_starts("/private.bin", before);
    EXPECT_FALSE(starts.empty());
    for (const auto start : starts) {
        EXPECT_GE(start, durable);
    }
    EXPECT_EQ(done.url, server_.url("/go"));
    EXPECT_EQ(done.final_url, server_.url("/private.bin"));
    completed_after(restart_job);

    for (const auto& request : server_.requests()) {
        EXPECT_EQ(request.header("Authorization"), basic) << request.path;
        EXPECT_NE(request.status, 401) << request.path;
    }
    for (const char* file : {"quillo.db", "quillo.db-wal", "quillo.db-shm"}) {
        const std::string bytes = sandbox_.read_file(file);
        EXPECT_EQ(bytes.find("s3cret-pw"), std::string::npos) << file;
        EXPECT_EQ(bytes.find("dXNlcjpzM2NyZXQtcHc"), std::string::npos) << file;
        EXPECT_EQ(bytes.find("user@"), std::string::npos) << file;
    }
}

// The schedule runs on local time: this test alone keeps the fake clock, which the engine only
// reads for its back-off and its timed checkpoints.
TEST_F(ManagerNet, ScheduleClosingStopsAndReopeningRestarts) {
    clock_override_ = nullptr;
    base::LocalTime noon{.year = 2026, .month = 12, .day = 14, .weekday = 1, .minute_of_day = 720};
    clock_.set_local(noon);
    constexpr std::uint64_t size = 2'000'000;
    server_.serve("/slow.bin", {.size = size, .seed = 9, .rate_limit = 1'000'000});
    DownloadManager& m = open_fast();
    const auto id = add(server_.url("/slow.bin"));
    start_queue(m);
    ASSERT_TRUE(test::wait_for([&] { return row(id).durable_bytes >= 100'000; }));

    // 13:00 to 14:00 every day: closed at noon.
    ASSERT_TRUE(store_schedule(m, Schedule{780, 840, 127, true}));
    ASSERT_TRUE(wait_not_running(id));
    EXPECT_EQ(row(id).state, DownloadState::Queued);
    EXPECT_EQ(row(id).reason, "Waiting for the download schedule");

    auto receiver = subscribe(m);
    noon.minute_of_day = 790;
    clock_.set_local(noon);
    clock_.advance(20s);
    received_for(receiver, id, DownloadState::Completed);
    ASSERT_TRUE(wait_not_running(id));
    EXPECT_EQ(file_text(row(id)), test::LoopbackServer::body(9, 0, size));
}

}  // namespace
}  // namespace quillo::core
