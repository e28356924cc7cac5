/*
 * StoreFixture gives each test a store opened on a fresh file in a sandbox, running on a
 * FakeClock, plus a separate RawDb connection to the same file. SetUp puts the clock into the
 * options, lets a subclass adjust them through customize, and then opens the store before the raw
 * connection. insert and get wrap the store, turning failures into test failures and returning a
 * default record so the test can continue.
 */
#pragma once
// A store in a fresh sandbox, on a fake clock, plus raw access to its file.

#include <gtest/gtest.h>

#include <memory>

#include "base/clock.h"
#include "store/store.h"
#include "store/tests/raw_db.h"
#include "test/support/sandbox.h"

namespace quillo::store::testing {

class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        StoreOptions options;
        options.clock = &clock;
        customize(options);
        auto opened = open_store(db_path, std::move(options));
        // A failed open stops SetUp here, before store and raw are set.
        ASSERT_TRUE(opened.has_value()) << opened.error();
        store = std::move(*opened);
        raw = std::make_unique<RawDb>(db_path);
    }

    virtual void customize(StoreOptions&) {}

    // An empty url or dest_dir is filled with a default, so insert() with no arguments makes a
    // valid download.
    DownloadRecord insert(NewDownload download = {}) {
        if (download.url.empty())
            download.url = "https://example.test/file.bin";
        if (download.dest_dir.empty())
            download.dest_dir = "/downloads";
        auto inserted = store->insert_download(download);
        EXPECT_TRUE(inserted.has_value()) << inserted.error();
        // On failure the test is already marked failed, and an empty record is returned so the
        // caller can carry on.
        return inserted.value_or(DownloadRecord{});
    }

    DownloadRecord get(const base::Uuid& id) {
        auto found = store->get_download(id);
        EXPECT_TRUE(found.has_value()) << found.error();
        EXPECT_TRUE(found.has_value() && found->has_value());
        // Both "no error" and "row found" are required; otherwise an empty record comes back.
        return found.has_value() && found->has_value() ? **found : DownloadRecord{};
    }

    // Runs SQL with the id's text in place of every "$ID".
    void exec_for(const base::Uuid& id, std::string sql) {
        // Each pass searches from the start. The replacement text contains no $ID, so the loop
        // ends once every marker is replaced.
        for (auto at = sql.find("$ID"); at != std::string::npos; at = sql.find("$ID")) {
            sql.replace(at, 3, "'" + id.to_string() + "'");
        }
        raw->exec(sql);
    }

    // Declared before db_path, which is built from it, so the sandbox is initialised first.
    test::Sandbox sandbox;
    std::filesystem::path db_path = sandbox / "quillo.db";
    base::FakeClock clock{1'700'000'000'000};
    // Set only after a successful open in SetUp, and null if that open failed.
    std::unique_ptr<Store> store;
    std::unique_ptr<RawDb> raw;
};

}  // namespace quillo::store::testing
