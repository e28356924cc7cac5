/*
 * Checks how opening a manager repairs download rows that a previous run left mid-transfer. Each
 * table case seeds a store with a row, an optional saved plan, a browser secret, a scheduled retry
 * and a stored state. It then lays out the partial and final files on disk, opens the manager, and
 * compares the row's state, reason, retry counters, secret and leftover files with the case. Two
 * more tests cover a finished move whose folder sync succeeds or fails, observed through a
 * fault-injecting file system, and a start on a full disk that must fail with the store's error
 * text.
 */
#include "core/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/manager.h"
#include "core/tests/manager_fixture.h"
#include "base/os_error.h"
#include "platform/fault_file_system.h"

namespace quillo::core {
namespace {

using store::DownloadState;

// Shapes of the saved plan: Usable carries a strong ETag, a total and segments, each of NoEtag,
// NoTotal and NoSegments strips one of those, and None saves no plan at all.
enum class Plan { None, Usable, NoEtag, NoTotal, NoSegments };
// Disk layout for finalizing rows: NoRow skips begin_finalization entirely, HardLink puts the
// final file under both names, Different makes two separate files, and PartialFifo puts a FIFO at
// the partial name.
enum class Files { NoRow, BothMissing, PartialOnly, FinalOnly, HardLink, Different, PartialFifo };

struct RecoveryCase {
    std::string name;
    DownloadState stored;
    bool video = false;
    Plan plan = Plan::None;
    // Only finalizing rows get a layout; for other states no file is written, and a Finalizing row
    // with NoRow has no finalization record.
    Files files = Files::NoRow;  // finalizing rows only
    DownloadState expected;
    std::optional<std::string> reason;
    // Checked only for HardLink, Different, PartialOnly and PartialFifo; FinalizingHardLink is the
    // one case that expects the partial name gone.
    bool partial_left = true;  // finalizing rows with a partial file
};

// Lets gtest print a failing parameter by its case name instead of a byte dump of the struct.
void PrintTo(const RecoveryCase& c, std::ostream* out) {
    *out << c.name;
}

class RecoveryFixture : public testing::ManagerFixture {};

class RecoveryTable : public testing::ManagerFixture,
                      public ::testing::WithParamInterface<RecoveryCase> {};

// A 100-byte plan split into two segments with a strong ETag; the partial path is the one the test
// also hands to begin_finalization.
store::PlanRecord plan_record(Plan plan, const std::filesystem::path& partial) {
    store::PlanRecord record{.name = "file.bin",
                             .final_url = "http://127.0.0.1/file.bin",
                             .partial_path = partial,
                             .total_bytes = 100,
                             .strong_etag = "\"v1\"",
                             .segments = {{0, 50, 10}, {50, 100, 60}}};
    if (plan == Plan::NoEtag) {
        record.strong_etag.reset();
    } else if (plan == Plan::NoTotal) {
        record.total_bytes.reset();
    } else if (plan == Plan::NoSegments) {
        record.segments.clear();
    }
    return record;
}

TEST_P(RecoveryTable, RewritesTransientRows) {
    const RecoveryCase& c = GetParam();
    // Same partial name the plan records, so recovery looks for the file the test creates below.
    const auto partial = sandbox_ / "file.bin.1.quillo-part";
    const auto final_path = sandbox_ / "file.bin";
    base::Uuid id;
    {
        // The seed store lives only inside this block, so it is released before open() starts the
        // manager and its recovery.
        auto seed = open_seed_store();
        ASSERT_TRUE(seed);
        auto row = seed->insert_download(
            {.url = "http://127.0.0.1/file.bin",
             .dest_dir = downloads(),
             .media_format = c.video ? std::optional<std::string>("video:720") : std::nullopt});
        ASSERT_TRUE(row);
        id = row->id;
        if (c.plan != Plan::None) {
            ASSERT_TRUE(seed->save_plan(id, plan_record(c.plan, partial)));
        }
        // Every row has made retries and holds browser headers: a row that recovery completes
        // loses both, as a download that completes normally does.
        const store::HeaderPair cookie{"cookie", "session=1"};
        ASSERT_TRUE(seed->save_secret(id, "http://127.0.0.1", {&cookie, 1}));
        ASSERT_TRUE(seed->schedule_retry(id, 3, 1234, "network error; retrying"));
        // schedule_retry already leaves the row WaitingRetry; other states are set afterwards with
        // no reason, while attempts and retry_at stay at 3 and 1234 for the checks below.
        if (c.stored != DownloadState::WaitingRetry) {
            ASSERT_TRUE(seed->set_state(id, c.stored, std::nullopt));
        }
        // Without this record a Finalizing row falls into the FinalizingWithoutRecord case:
        // Paused, "Interrupted while finishing".
        if (c.stored == DownloadState::Finalizing && c.files != Files::NoRow) {
            ASSERT_TRUE(seed->begin_finalization(id, partial, final_path));
        }
    }
    // Files are placed after the seed store has closed and before the manager opens, so recovery
    // sees exactly this layout.
    switch (c.files) {
        case Files::NoRow:
        case Files::BothMissing:
            break;
        case Files::PartialOnly:
            sandbox_.write_file("file.bin.1.quillo-part", "data");
            break;
        case Files::FinalOnly:
            sandbox_.write_file("file.bin", "data");
            break;
        case Files::HardLink:
            sandbox_.write_file("file.bin", "data");
            // Both names now refer to one file, as after a move that has not yet dropped the
            // partial name; recovery completes the row and removes that name.
            std::filesystem::create_hard_link(final_path, partial);
            break;
        case Files::Different:
            sandbox_.write_file("file.bin", "data");
            sandbox_.write_file("file.bin.1.quillo-part", "data");
            break;
        case Files::PartialFifo:
            sandbox_.write_file("file.bin", "data");
            // A FIFO at the partial name is not a file the recovery accepts: the row pauses and
            // the FIFO stays.
            ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0);
            break;
    }

    auto manager = open();
    ASSERT_TRUE(manager) << manager_error_text(manager.error());
    auto row = (*manager)->store->get_download(id);
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->state, c.expected);
    EXPECT_EQ((*row)->reason, c.reason);
    // A completed row is reset as a normal completion would be: attempts 0, no retry time, secret
    // deleted and final_path set; every other outcome keeps 3, 1234 and the secret.
    const bool completed = c.expected == DownloadState::Completed;
    EXPECT_EQ((*row)->attempts, completed ? 0u : 3u);
    EXPECT_EQ((*row)->retry_at, completed ? std::nullopt : std::optional<std::int64_t>(1234));
    auto secret = (*manager)->store->load_secret(id);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->has_value(), !completed);
    if (completed) {
        EXPECT_EQ((*row)->final_path, final_path);
        EXPECT_TRUE(std::filesystem::exists(final_path));
    }
    if (c.files == Files::HardLink || c.files == Files::Different ||
        c.files == Files::PartialOnly || c.files == Files::PartialFifo) {
        // symlink_status checks the directory entry itself without opening it, which matters for
        // the FIFO, and the error_code overload keeps the check from throwing.
        std::error_code ec;
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(partial, ec)),
                  c.partial_left);
    }
}

// Cases that omit partial_left get the default true.
const RecoveryCase recovery_cases[] = {
    {"VideoWithoutPlan", DownloadState::Downloading, true, Plan::None, Files::NoRow,
     DownloadState::Queued, "Continuing after restart"},
    {"UsablePlan", DownloadState::Downloading, false, Plan::Usable, Files::NoRow,
     DownloadState::Queued, "Continuing after restart"},
    {"NoPlan", DownloadState::Downloading, false, Plan::None, Files::NoRow, DownloadState::Paused,
     "Interrupted; this server can't resume, so restart it"},
    {"PlanWithoutEtag", DownloadState::Downloading, false, Plan::NoEtag, Files::NoRow,
     DownloadState::Paused, "Interrupted; this server can't resume, so restart it"},
    {"PlanWithoutTotal", DownloadState::Downloading, false, Plan::NoTotal, Files::NoRow,
     DownloadState::Paused, "Interrupted; this server can't resume, so restart it"},
    {"PlanWithoutSegments", DownloadState::Downloading, false, Plan::NoSegments, Files::NoRow,
     DownloadState::Paused, "Interrupted; this server can't resume, so restart it"},
    {"WaitingRetryKeepsCount", DownloadState::WaitingRetry, false, Plan::None, Files::NoRow,
     DownloadState::Queued, std::nullopt},
    {"FinalizingWithoutRecord", DownloadState::Finalizing, false, Plan::Usable, Files::NoRow,
     DownloadState::Paused, "Interrupted while finishing"},
    {"FinalizingBothMissing", DownloadState::Finalizing, false, Plan::Usable, Files::BothMissing,
     DownloadState::Failed, "The downloaded file is missing"},
    {"FinalizingPartialOnly", DownloadState::Finalizing, false, Plan::Usable, Files::PartialOnly,
     DownloadState::Paused, "Interrupted while finishing; resume to finish"},
    {"FinalizingFinalOnly", DownloadState::Finalizing, false, Plan::Usable, Files::FinalOnly,
     DownloadState::Completed, std::nullopt},
    {"FinalizingHardLink", DownloadState::Finalizing, false, Plan::Usable, Files::HardLink,
     DownloadState::Completed, std::nullopt, false},
    {"FinalizingAnotherFile", DownloadState::Finalizing, false, Plan::Usable, Files::Different,
     DownloadState::Paused, "Interrupted while finishing; resume to finish"},
    {"FinalizingPartialIsFifo", DownloadState::Finalizing, false, Plan::Usable, Files::PartialFifo,
     DownloadState::Paused, "Interrupted while finishing; resume to finish"},
    {"QueuedUntouched", DownloadState::Queued, false, Plan::None, Files::NoRow,
     DownloadState::Queued, std::nullopt},
    {"PausedUntouched", DownloadState::Paused, false, Plan::NoEtag, Files::NoRow,
     DownloadState::Paused, std::nullopt},
    {"FailedUntouched", DownloadState::Failed, true, Plan::None, Files::NoRow,
     DownloadState::Failed, std::nullopt},
};

// Uses each case's name as the test name, so failures read as Rows/RecoveryTable.UsablePlan and so
// on.
INSTANTIATE_TEST_SUITE_P(Rows, RecoveryTable, ::testing::ValuesIn(recovery_cases),
                         [](const auto& info) { return info.param.name; });

// A run killed after the move but before the engine synced the folder: the recovery completes
// the download only once the folder holds the final name durably. When the sync fails, the row
// waits, paused with the cause, for a resume to finish it; nothing is lost or moved again.
TEST_F(RecoveryFixture, AFinishedMoveIsCompletedOnlyOnceTheFolderIsSynced) {
    // The four combinations of whether the partial name still links the final file and whether the
    // folder sync fails.
    struct Case {
        const char* name;
        bool hard_link;  // the partial name still links the final file
        bool sync_fails;
    };
    const Case cases[] = {{"moved", false, false},
                          {"linked", true, false},
                          {"moved-unsynced", false, true},
                          {"linked-unsynced", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".bin";
        // The final file always exists: "moved" cases have no partial name left, and "linked" ones
        // add it as a hard link.
        const auto final_path = sandbox_.write_file(name, "data");
        const auto partial = sandbox_ / (name + ".1.quillo-part");
        if (c.hard_link) {
            std::filesystem::create_hard_link(final_path, partial);
        }
        base::Uuid id;
        {
            auto seed = open_seed_store();
            ASSERT_TRUE(seed);
            auto row = seed->insert_download({.url = "http://h/" + name, .dest_dir = downloads()});
            ASSERT_TRUE(row);
            id = row->id;
            ASSERT_TRUE(seed->save_plan(id, plan_record(Plan::Usable, partial)));
            ASSERT_TRUE(seed->begin_finalization(id, partial, final_path));
        }
        // Earlier cases' rows are completed or paused by now: only this one is looked at.
        platform::FaultFileSystem faults;
        if (c.sync_fails) {
            // Only the folder sync fails, with EIO, whose text the paused row's reason must carry.
            faults.arm(platform::FaultOp::SyncFolder, {.errnum = EIO});
        }
        // Must be set before open(); the sync count below shows that the manager used this file
        // system.
        fs_override_ = &faults;
        auto manager = open();
        ASSERT_TRUE(manager) << manager_error_text(manager.error());
        // Exactly one folder sync per open, whether it succeeds or fails.
        EXPECT_EQ(faults.calls(platform::FaultOp::SyncFolder), 1u);
        auto row = (*manager)->store->get_download(id);
        ASSERT_TRUE(row && row->has_value());
        auto finalization = (*manager)->store->get_finalization(id);
        ASSERT_TRUE(finalization);
        if (c.sync_fails) {
            EXPECT_EQ((*row)->state, DownloadState::Paused);
            EXPECT_EQ((*row)->reason,
                      "file error: cannot sync the download folder: " + base::os_error_text(EIO));
            // The finalization record survives a failed sync so that a later resume can finish
            // from it.
            EXPECT_TRUE(finalization->has_value());
        } else {
            EXPECT_EQ((*row)->state, DownloadState::Completed);
            EXPECT_EQ((*row)->final_path, final_path);
            EXPECT_FALSE(finalization->has_value());
        }
        // In all four cases the final file keeps its content: nothing is deleted or moved again.
        EXPECT_EQ(sandbox_.read_file(name), "data");
        // The manager is closed before the override is cleared and before `faults` goes out of
        // scope at the end of this iteration.
        manager->reset();
        fs_override_ = nullptr;
    }
}

// A start on a disk that is already full cannot repair what the last run left: it fails with
// the store's text (which ends the program's start), rather than run on with rows it could not
// mend.
TEST_F(RecoveryFixture, AStartOnAFullDiskFailsWithTheStoresText) {
    {
        auto seed = open_seed_store();
        ASSERT_TRUE(seed);
        auto row = seed->insert_download({.url = "http://h/a.bin", .dest_dir = downloads()});
        ASSERT_TRUE(row);
        ASSERT_TRUE(seed->set_state(row->id, DownloadState::Downloading, std::nullopt));
    }
    // The disk is filled only after seeding, so the seed's writes succeed and the Downloading row
    // leaves recovery something it must write.
    full_disk().fill();
    auto manager = open();
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager_error_text(manager.error()), "database error: database or disk is full");
}

}  // namespace
}  // namespace quillo::core
