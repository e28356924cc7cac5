#pragma once
// A manager over a store in a sandbox folder, on a fake clock, with a stand-in for the engine:
// tests seed the store directly, then open the manager on it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "core/manager.h"
#include "platform/protect.h"
#include "store/store.h"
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
        env.clock = &clock_;
        env.protector = protector_;
        env.runner = runner_;
        return env;
    }

    std::expected<std::shared_ptr<DownloadManager>, ManagerError> open(ManagerConfig config = {}) {
        return open_manager(database(), std::move(config), environment());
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
};

}  // namespace quillo::core::testing
