#pragma once
// A manager over a store in a sandbox folder, on a fake clock, with a stand-in for the engine:
// tests seed the store directly, then open the manager on it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/manager.h"
#include "core/queue.h"
#include "core/tests/scripted_runner.h"
#include "platform/protect.h"
#include "store/store.h"
#include "test/support/full_disk_vfs.h"
#include "test/support/sandbox.h"

namespace quillo::core::testing {

class ManagerFixture : public ::testing::Test {
  protected:
    ManagerFixture() : protector_(std::make_shared<platform::KeyFileProtector>(sandbox_.path())) {}

    std::filesystem::path database() const { return sandbox_ / "quillo.db"; }
    std::filesystem::path downloads() const { return sandbox_.path(); }

    // A store of its own on the same file, for seeding before the manager opens it.
    std::unique_ptr<store::Store> open_seed_store() {
        store::StoreOptions options;
        options.clock = &clock_;
        options.protector = protector_;
        auto store = store::open_store(database(), std::move(options));
        EXPECT_TRUE(store) << (store ? "" : store_error_text(store.error()));
        return store ? std::move(*store) : nullptr;
    }

    ManagerEnvironment environment() {
        ManagerEnvironment env;
        env.clock = clock_override_ ? clock_override_ : &clock_;
        env.protector = protector_;
        if (!real_engine_) {
            env.runner = runner_ ? runner_ : engine_.runner();
        }
        env.start_thread = start_thread_;
        if (fs_override_ != nullptr) {
            env.fs = fs_override_;
        }
        return env;
    }

    // Opens the manager into manager_, failing the test when it cannot.
    DownloadManager& open_ok(ManagerConfig config = {}) {
        auto opened = open(std::move(config));
        EXPECT_TRUE(opened) << (opened ? "" : manager_error_text(opened.error()));
        manager_ = opened ? std::move(*opened) : nullptr;
        return *manager_;
    }

    // A download inserted through the manager's store.
    base::Uuid add(const std::string& url, store::Priority priority = store::Priority::Normal,
                   std::optional<std::string> media_format = std::nullopt) {
        auto row = manager_->store->insert_download({.url = url,
                                                     .dest_dir = downloads(),
                                                     .priority = priority,
                                                     .media_format = std::move(media_format)});
        EXPECT_TRUE(row);
        return row ? row->id : base::Uuid{};
    }

    store::DownloadRecord row(const base::Uuid& id) {
        auto found = manager_->store->get_download(id);
        EXPECT_TRUE(found && found->has_value());
        return found && found->has_value() ? **found : store::DownloadRecord{};
    }

    // The stored schedule's window can never open (no day marked).
    void close_schedule() {
        ASSERT_TRUE(manager_->store->set_setting("schedule", "1;01:00;07:00;0"));
    }

    bool wait_not_running(const base::Uuid& id) {
        return test::wait_for([&] { return !is_running(*manager_, id); });
    }

    // The changes received, once there are `count` of them (or fewer after the wait's
    // timeout): an outcome's change is sent just after its running entry goes, which
    // wait_not_running sees first.
    static std::vector<StateChange> wait_changes(runtime::BroadcastReceiver<StateChange>& receiver,
                                                 std::size_t count) {
        std::vector<StateChange> changes;
        std::stop_source stopped;
        stopped.request_stop();
        (void)test::wait_for([&] {
            while (auto change = receiver.receive(stopped.get_token())) {
                changes.push_back(*change);
            }
            return changes.size() >= count;
        });
        return changes;
    }

    std::expected<std::shared_ptr<DownloadManager>, ManagerError> open(ManagerConfig config = {}) {
        return open_manager(disk_ ? disk_->uri(database()) : database().string(), std::move(config),
                            environment());
    }

    // Runs SQL on the database file behind the store's back: tests make writes fail with
    // triggers that raise.
    void exec_sql(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        const std::string text = message ? message : "";
        sqlite3_free(message);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << text;
    }

    test::Sandbox sandbox_;
    base::FakeClock clock_;
    std::shared_ptr<platform::KeyFileProtector> protector_;
    DownloadRunner runner_;
    ScriptedRunner engine_;
    // Net tests: the engine's own run_download on the system clock.
    bool real_engine_ = false;
    const base::Clock* clock_override_ = nullptr;
    // The files of the recovery and the engine runs; the system's when null.
    platform::FileSystem* fs_override_ = nullptr;
    // Empty: real threads.
    TaskHost::ThreadStarter start_thread_;
    // The disk under the store, that fills up on cue: the manager opened after this call keeps
    // its store there.
    test::FullDiskVfs& full_disk() {
        if (!disk_) {
            disk_ = std::make_unique<test::FullDiskVfs>();
        }
        return *disk_;
    }
    // Before the manager: its store is closed first.
    std::unique_ptr<test::FullDiskVfs> disk_;
    // Last: destroyed first, joining its tasks while the runner and the clock still exist.
    std::shared_ptr<DownloadManager> manager_;
};

}  // namespace quillo::core::testing
