/*
 * Tests open_store from an empty path, an existing file and a damaged one. A new file comes out at
 * schema version 5 in WAL mode, and an older file is raised by running only its remaining scripts,
 * each committing on its own. A newer file is refused without changes, and a script that fails
 * halfway leaves the previous version. A busy file is tried again after pauses, while failures
 * that a retry cannot mend stop at once. RecordedPauses swaps the sleep between attempts for a
 * recorder that can also act during a pause, and RawDb opens the same file directly to plant or
 * inspect its contents.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "store/schema.h"
#include "store/store.h"
#include "store/tests/raw_db.h"
#include "test/support/sandbox.h"

namespace quillo::store {
namespace {

using std::chrono::milliseconds;
using testing::RawDb;

// Records the pauses between opening attempts instead of sleeping through them.
struct RecordedPauses {
    std::vector<milliseconds> pauses;
    std::function<void()> on_pause;

    // A busy timeout of zero makes a locked file fail at once within an attempt, so the only
    // waiting left is the store's retry loop, and that loop is recorded.
    StoreOptions options() {
        StoreOptions o;
        o.busy_timeout = milliseconds(0);
        o.wait_before_retry = [this](milliseconds pause) {
            pauses.push_back(pause);
            // The pause is recorded before the callback runs, so the callback sees a count that
            // already includes this pause.
            if (on_pause)
                on_pause();
        };
        return o;
    }
};

// Builds a file at the given version by running the first scripts by hand.
void make_file_at_version(const std::filesystem::path& path, int version) {
    // Running the first `version` scripts and then setting user_version to match shows that script
    // i raises the file from version i to i+1.
    RawDb db(path);
    const auto& scripts = detail::schema_scripts();
    for (int i = 0; i < version; ++i) {
        db.exec(std::string(scripts[static_cast<std::size_t>(i)]));
    }
    db.exec("PRAGMA user_version = " + std::to_string(version));
}

// Each query fetches one name at OFFSET i, in name order, until no row is left. Names that start
// with sqlite_ belong to SQLite itself and are excluded.
std::vector<std::string> schema_objects(RawDb& db, const char* type) {
    std::vector<std::string> names;
    for (int i = 0;; ++i) {
        const auto name = db.text(
            std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
            "' AND name NOT LIKE 'sqlite_%' ORDER BY name LIMIT 1 OFFSET " + std::to_string(i));
        if (!name)
            return names;
        names.push_back(*name);
    }
}

class OpenStoreTest : public ::testing::Test {
  protected:
    test::Sandbox sandbox;
    std::filesystem::path db_path = sandbox / "quillo.db";
    RecordedPauses recorded;
};

TEST_F(OpenStoreTest, NewFileComesOutAtCurrentVersionWithEveryTableAndIndex) {
    // A fresh file opens on the first try: six tables, four indexes, WAL journaling, and no pause.
    ASSERT_TRUE(open_store(db_path, recorded.options()).has_value());

    RawDb db(db_path);
    EXPECT_EQ(db.integer("PRAGMA user_version"), 5);
    EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(schema_objects(db, "table"),
              (std::vector<std::string>{"downloads", "finalizations", "handoffs", "secrets",
                                        "segments", "settings"}));
    EXPECT_EQ(schema_objects(db, "index"),
              (std::vector<std::string>{"downloads_listing", "downloads_queue", "downloads_state",
                                        "handoffs_age"}));
    EXPECT_TRUE(recorded.pauses.empty());
}

TEST_F(OpenStoreTest, ReopeningACurrentFileKeepsItsRows) {
    base::FakeClock clock;
    StoreOptions options;
    // Both opens share one fake clock. The first store is destroyed at the end of the block, which
    // closes the file before the second open.
    options.clock = &clock;
    base::Uuid id;
    {
        auto store = open_store(db_path, options);
        ASSERT_TRUE(store.has_value());
        auto inserted =
            (*store)->insert_download({.url = "https://example.test/a", .dest_dir = "/d"});
        ASSERT_TRUE(inserted.has_value()) << inserted.error();
        id = inserted->id;
    }
    auto store = open_store(db_path, options);
    ASSERT_TRUE(store.has_value());
    auto again = (*store)->get_download(id);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value());
}

TEST_F(OpenStoreTest, VersionTwoFileIsRaisedWithItsRowsUnchanged) {
    make_file_at_version(db_path, 2);
    // The row is flattened to one text, with NULL reasons shown as '-', so any change to a stored
    // value of this row shows up as a text difference.
    const char* all_rows =
        "SELECT group_concat(id || '|' || url || '|' || state || '|' || ifnull(reason, '-') || '|' "
        "|| "
        "durable_bytes || '|' || priority || '|' || attempts || '|' || created_at, ';') FROM "
        "downloads";
    std::optional<std::string> before;
    {
        RawDb db(db_path);
        db.exec(
            "INSERT INTO downloads (id, url, dest_dir, state, durable_bytes, created_at, "
            "updated_at, priority, attempts) VALUES ('123e4567-e89b-42d3-a456-426614174000', "
            "'https://example.test/f', '/dl', 'paused', 700, 10, 11, 2, 3)");
        db.exec("INSERT INTO settings (key, value) VALUES ('max_active_files', '3')");
        before = db.text(all_rows);
    }

    ASSERT_TRUE(open_store(db_path, recorded.options()).has_value());

    RawDb db(db_path);
    EXPECT_EQ(db.integer("PRAGMA user_version"), 5);
    EXPECT_EQ(db.text(all_rows), before);
    EXPECT_EQ(db.text("SELECT value FROM settings WHERE key = 'max_active_files'"), "3");
    // After the raise, the row carries media_format, a column added by a later script, as NULL,
    // and the objects of the later scripts exist.
    EXPECT_EQ(db.integer("SELECT count(*) FROM downloads WHERE media_format IS NULL"), 1);
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name IN "
                         "('secrets', 'handoffs', 'handoffs_age', 'downloads_listing')"),
              4);
}

TEST_F(OpenStoreTest, NewerFileIsRefusedAndLeftAsItIs) {
    // Tables of version 2 under a newer version number: any script run would show.
    make_file_at_version(db_path, 2);
    {
        // Only the version number changes, so the tables still match version 2.
        RawDb db(db_path);
        db.exec("PRAGMA user_version = 6");
    }

    auto store = open_store(db_path, recorded.options());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), StoreError::too_new(6));
    EXPECT_EQ(store_error_text(store.error()),
              "database was created by a newer Brastow Downloader (schema 6)");
    // The refusal comes before any retry: no pause is recorded.
    EXPECT_TRUE(recorded.pauses.empty());

    RawDb db(db_path);
    EXPECT_EQ(db.integer("PRAGMA user_version"), 6);
    // With no secrets table present, no script ran on the newer file.
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name = 'secrets'"), 0);
}

TEST_F(OpenStoreTest, ScriptFailingHalfWayLeavesThePreviousVersion) {
    make_file_at_version(db_path, 2);
    {
        // The third script creates secrets, then handoffs: a stray handoffs table makes its
        // second statement fail after the first one ran.
        RawDb db(db_path);
        // The stray table stays in place until the assertions below are done.
        db.exec("CREATE TABLE handoffs (x)");
    }

    auto store = open_store(db_path, recorded.options());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, StoreErrorKind::Sql);
    EXPECT_NE(store.error().message.find("handoffs"), std::string::npos) << store.error();
    {
        RawDb db(db_path);
        // The failed script's first statement did not survive: the secrets table is absent and the
        // version is still 2, so the script ran as one unit.
        EXPECT_EQ(db.integer("PRAGMA user_version"), 2);
        EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name = 'secrets'"), 0);
        // Once the obstacle is gone, a new open runs the third script and those after it.
        db.exec("DROP TABLE handoffs");
    }

    // A later start resumes after the last script that committed.
    ASSERT_TRUE(open_store(db_path, recorded.options()).has_value());
    RawDb db(db_path);
    EXPECT_EQ(db.integer("PRAGMA user_version"), 5);
}

TEST_F(OpenStoreTest, FailuresThatRetryingCannotMendEndTheOpeningAtOnce) {
    struct Case {
        const char* name;
        std::filesystem::path path;
        int primary_code;
    };
    // 4096 bytes of 'x' is a file of page size that has no SQLite header.
    sandbox.write_file("garbage.db", std::string(4096, 'x'));
    const Case cases[] = {
        {"missing folder", sandbox / "no-such-folder" / "quillo.db", SQLITE_CANTOPEN},
        {"not a database", sandbox / "garbage.db", SQLITE_NOTADB},
    };
    for (const auto& c : cases) {
        RecordedPauses pauses;
        auto store = open_store(c.path, pauses.options());
        ASSERT_FALSE(store.has_value()) << c.name;
        EXPECT_EQ(store.error().kind, StoreErrorKind::Sql) << c.name;
        EXPECT_EQ(store.error().primary_sql_code(), c.primary_code) << c.name << store.error();
        EXPECT_TRUE(store_error_text(store.error()).starts_with("database error: ")) << c.name;
        // Neither failure is tried again.
        EXPECT_TRUE(pauses.pauses.empty()) << c.name;
    }
    // The failed open did not create the missing folder.
    EXPECT_FALSE(std::filesystem::exists(sandbox / "no-such-folder"));
}

TEST_F(OpenStoreTest, BusyFileIsTriedSixTimesWithFivePauses) {
    RawDb holder(db_path);
    // The table makes the file a real database before the holder takes its exclusive lock.
    holder.exec("CREATE TABLE other (x)");
    holder.exec("BEGIN EXCLUSIVE");

    auto store = open_store(db_path, recorded.options());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().primary_sql_code(), SQLITE_BUSY) << store.error();
    // Six attempts give five pauses, each of 200 ms, and then the BUSY error of the last attempt
    // is returned.
    EXPECT_EQ(recorded.pauses, std::vector<milliseconds>(5, milliseconds(200)));
    holder.exec("ROLLBACK");
}

TEST_F(OpenStoreTest, BusyFileThatFreesUpDuringAPauseOpens) {
    RawDb holder(db_path);
    holder.exec("CREATE TABLE other (x)");
    holder.exec("BEGIN EXCLUSIVE");
    // The holder releases its lock during the third pause, so the fourth attempt succeeds and
    // exactly three pauses are recorded.
    recorded.on_pause = [&] {
        if (recorded.pauses.size() == 3)
            holder.exec("ROLLBACK");
    };

    auto store = open_store(db_path, recorded.options());
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(recorded.pauses.size(), 3u);
}

// Each variant's display text is its fixed prefix followed by its payload, and its debug form is
// the variant name followed by the payload in parentheses.
TEST(StoreErrorText, EachVariantHasItsFixedTextAndDiagnosticForm) {
    struct Case {
        StoreError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {StoreError::sql(5, "database is locked"), "database error: database is locked",
         "Sql(5, \"database is locked\")"},
        {StoreError::range("byte count"), "stored value out of range: byte count",
         "Range(\"byte count\")"},
        {StoreError::state("Queued"), "unknown job state 'Queued'", "State(\"Queued\")"},
        {StoreError::too_new(7), "database was created by a newer Brastow Downloader (schema 7)",
         "TooNew(7)"},
        {StoreError::protect_too_large(), "secret protection failed: secret too large",
         "Protect(0, \"secret too large\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store_error_text(c.error), c.display);
        EXPECT_EQ(store_error_debug(c.error), c.debug);
    }
    // For a system failure, the display text ends with the errno number in parentheses.
    EXPECT_TRUE(store_error_text(StoreError::protect_os(EBADMSG)).ends_with(" (os error 74)"));
}

}  // namespace
}  // namespace quillo::store
