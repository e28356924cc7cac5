/*
 * Tests the manager's error texts, the decimal parser for stored settings, how stored settings
 * size a newly opened manager, and open and job helpers against a seeded store. Fixture tests seed
 * rows through a separate store handle that is closed in its own scope before open() runs.
 * Triggers added with exec_sql make chosen writes fail, so failure paths can be reached without a
 * broken disk.
 */
#include "core/manager.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stop_token>
#include <string>

#include "core/tests/manager_fixture.h"

namespace quillo::core {
namespace {

using store::DownloadState;

// Each ManagerError variant maps to one fixed text; a Store error passes store_error_text through
// unchanged, and NotFound embeds the id in its textual form.
TEST(ManagerErrorText, EveryVariant) {
    const auto id = *base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    const std::pair<ManagerError, std::string> cases[] = {
        {ManagerError(store::StoreError::range("byte count")),
         store::store_error_text(store::StoreError::range("byte count"))},
        {ManagerError(engine::DownloadError(engine::DownloadError::Canceled{})),
         "download canceled"},
        {ManagerError::NotFound{id}, "no download with id 0f8fad5b-d9cb-469f-a165-70867728950e"},
        {ManagerError::Running{}, "download is running; pause it first"},
        {ManagerError::Completed{}, "download is already completed"},
        {ManagerError::NotResumable{},
         "this download cannot continue where it stopped; restart it instead"},
        {ManagerError::Invalid{"video downloads are not available"},
         "invalid request: video downloads are not available"},
        {ManagerError::Delete{"Permission denied (os error 13)"},
         "could not delete the file (is it open in another program?): Permission denied (os "
         "error 13)"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(manager_error_text(error), text);
    }
}

// Only ASCII digits with at most one leading plus are accepted, and leading zeros are fine. The
// largest uint64 parses, but one past it overflows to nullopt. Surrounding spaces, a minus, a
// doubled plus, an empty string or a lone plus also give nullopt.
TEST(DecimalSetting, Parses) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"+5", 5},
        {"007", 7},
        {"18446744073709551615", max},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"++5", std::nullopt},
        {"five", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(parse_decimal_setting(text), value) << '"' << text << '"';
    }
}

// An unset optional means no row is written for that key; max_active and global_rate are what the
// opened manager must then show.
struct SettingsCase {
    std::optional<std::string> max_active_files;
    std::optional<std::string> global_limit;
    std::uint64_t max_active;
    std::optional<std::uint64_t> global_rate;
};

class OpenSettings : public testing::ManagerFixture,
                     public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(OpenSettings, SizeTheManager) {
    const SettingsCase& c = GetParam();
    {
        auto seed = open_seed_store();
        ASSERT_TRUE(seed);
        if (c.max_active_files) {
            ASSERT_TRUE(seed->set_setting("max_active_files", *c.max_active_files));
        }
        if (c.global_limit) {
            ASSERT_TRUE(seed->set_setting("global_limit", *c.global_limit));
        }
    }
    auto manager = open();
    ASSERT_TRUE(manager) << manager_error_text(manager.error());
    EXPECT_EQ((*manager)->max_active.load(), c.max_active);
    EXPECT_EQ((*manager)->limiter->get_global_rate(), c.global_rate);
}

// Traced cases: a stored "0" for max_active_files gives 1, not 0, and "+5" gives 5. Unparsable
// "letters", " 2" or "" fall back to 3. A global_limit of "0", "-5" or "" leaves the limiter
// without a global rate, while "1000" and "+2048" are used as given.
INSTANTIATE_TEST_SUITE_P(
    Stored, OpenSettings,
    ::testing::Values(SettingsCase{std::nullopt, std::nullopt, 3, std::nullopt},
                      SettingsCase{"0", "0", 1, std::nullopt}, SettingsCase{"+5", "1000", 5, 1000},
                      SettingsCase{"letters", "-5", 3, std::nullopt},
                      SettingsCase{" 2", "", 3, std::nullopt}, SettingsCase{"", "+2048", 3, 2048}));

class Manager : public testing::ManagerFixture {};

// The stop is requested before receive, so receive returns at once; a Canceled result shows no
// change was waiting after opening an empty database.
TEST_F(Manager, EmptyDatabaseSendsNothing) {
    auto manager = open();
    ASSERT_TRUE(manager) << manager_error_text(manager.error());
    auto receiver = subscribe(**manager);
    std::stop_source stopped;
    stopped.request_stop();
    auto received = receiver.receive(stopped.get_token());
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().kind, runtime::BroadcastError::Kind::Canceled);
    EXPECT_EQ((*manager)->running_map.entries.size(), 0u);
}

// The WaitingRetry row makes open() update the downloads table while recovering. The trigger fails
// every such update, and open itself must then fail with a Store error whose text still carries
// the database message.
TEST_F(Manager, RecoveryWriteFailureFailsOpen) {
    {
        auto seed = open_seed_store();
        auto row = seed->insert_download({.url = "http://127.0.0.1/a", .dest_dir = downloads()});
        ASSERT_TRUE(row);
        ASSERT_TRUE(seed->set_state(row->id, DownloadState::WaitingRetry, std::nullopt));
    }
    exec_sql(
        "CREATE TRIGGER refuse BEFORE UPDATE ON downloads BEGIN SELECT RAISE(FAIL, 'disk "
        "full'); END;");
    auto manager = open();
    ASSERT_FALSE(manager);
    EXPECT_TRUE(manager.error().is<ManagerError::Store>());
    EXPECT_NE(manager_error_text(manager.error()).find("disk full"), std::string::npos);
}

// Only the exact lowercase ".quillo-part" ending is removed. The plain file and the uppercase near
// miss stay. A path that does not exist is passed too, and the test goes on.
TEST_F(Manager, RemovePartialFileOnlyByItsEnding) {
    const auto partial = sandbox_.write_file("a.bin.1f.quillo-part", "x");
    const auto other = sandbox_.write_file("a.bin", "x");
    const auto near_miss = sandbox_.write_file("a.bin.QUILLO-PART", "x");
    platform::FileSystem& fs = platform::system_file_system();
    remove_partial_file(fs, partial);
    remove_partial_file(fs, other);
    remove_partial_file(fs, near_miss);
    remove_partial_file(fs, sandbox_ / "gone.quillo-part");
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(near_miss));
}

// Resetting a paused job deletes the partial file named in its saved plan and drops the plan.
// durable_bytes returns to 0 while the state stays Paused.
TEST_F(Manager, ResetJobDeletesPartialAndForgetsProgress) {
    const auto partial = sandbox_.write_file("f.bin.2.quillo-part", "abc");
    base::Uuid id;
    {
        auto seed = open_seed_store();
        auto row = seed->insert_download({.url = "http://127.0.0.1/f", .dest_dir = downloads()});
        ASSERT_TRUE(row);
        id = row->id;
        ASSERT_TRUE(seed->save_plan(id, {.name = "f.bin",
                                         .final_url = "http://127.0.0.1/f",
                                         .partial_path = partial,
                                         .total_bytes = 3,
                                         .strong_etag = "\"e\"",
                                         .segments = {{0, 3, 2}}}));
        ASSERT_TRUE(seed->set_state(id, DownloadState::Paused, "Paused"));
    }
    auto manager = open();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(reset_job(**manager, id));
    EXPECT_FALSE(std::filesystem::exists(partial));
    auto plan = (*manager)->store->load_saved_plan(id);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->has_value());
    auto row = (*manager)->store->get_download(id);
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->state, DownloadState::Paused);
    EXPECT_EQ((*row)->durable_bytes, 0u);
    // A download without any plan resets without error.
    EXPECT_TRUE(reset_job(**manager, id));
}

}  // namespace
}  // namespace quillo::core
