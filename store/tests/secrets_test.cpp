/*
 * Tests how the store saves, loads and deletes the secret kept per download (an origin plus
 * ordered header pairs), checking both the store's answers and the raw rows through RawDb. Most
 * tests inject a FakeProtector through customize. Its sealed output is predictable, so a test can
 * compute the exact stored blob in hex or plant blobs of its own. Its calls counter shows whether
 * anything was sealed, and its fail_with switch makes protection fail on demand. Further tests
 * cover finishing a download, adding a download together with its headers and hand-off key as one
 * unit, the size guard in protect_secret and unprotect_secret, the payload parser, and an
 * end-to-end run on KeyFileProtector.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <functional>

#include "platform/protect.h"
#include "store/secret.h"
#include "store/tests/store_fixture.h"

namespace quillo::store {
namespace {

using platform::SecretBytes;

// Seals by reversing behind a marker, so tests can see and plant sealed blobs, and fails on
// request.
class FakeProtector final : public platform::SecretProtector {
  public:
    // Every sealed blob starts with these seven bytes, and unprotect refuses with EBADMSG any blob
    // that does not.
    static constexpr std::string_view marker = "sealed:";

    std::expected<SecretBytes, base::OsError> protect(
        std::span<const std::uint8_t> plain) const override {
        // The attempt is counted before the failure check, so calls also rises for requests that
        // are made to fail.
        ++calls;
        // While fail_with is nonzero, every protect and unprotect fails with that errno until a
        // test sets it back to 0.
        if (fail_with != 0)
            return std::unexpected(base::OsError{fail_with});
        return seal(plain);
    }
    std::expected<SecretBytes, base::OsError> unprotect(
        std::span<const std::uint8_t> sealed) const override {
        ++calls;
        if (fail_with != 0)
            return std::unexpected(base::OsError{fail_with});
        // A blob shorter than the marker, or one that does not start with it, is refused with
        // EBADMSG, and the store passes that on as a protect error.
        if (sealed.size() < marker.size() ||
            !std::equal(marker.begin(), marker.end(), sealed.begin())) {
            return std::unexpected(base::OsError{EBADMSG});
        }
        // Reads the blob backwards and stops before the reversed marker, which undoes seal:
        // "sealed:cba" yields "abc".
        return SecretBytes(sealed.rbegin(), sealed.rend() - static_cast<long>(marker.size()));
    }

    // Static, so tests can build the expected blob without a protector: sealing "abc" gives the
    // bytes "sealed:cba", and sealing nothing gives the marker alone.
    static SecretBytes seal(std::span<const std::uint8_t> plain) {
        SecretBytes out(marker.begin(), marker.end());
        out.insert(out.end(), plain.rbegin(), plain.rend());
        return out;
    }

    // Mutable so the const overrides can count. Tests read it before and after an action to show
    // whether sealing happened.
    mutable std::atomic<int> calls{0};
    std::atomic<int> fail_with{0};
};

// Lower-case hex, two digits per byte, high nibble first: {0x0f, 0xa0} becomes "0fa0". This
// matches the lower(hex(...)) text that stored_blob asks SQLite for.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes)
        out += {digits[b >> 4], digits[b & 15]};
    return out;
}

class SecretsTest : public testing::StoreFixture {
  protected:
    // Called from the fixture's SetUp before the store opens, so the store holds this test's
    // FakeProtector.
    void customize(StoreOptions& options) override { options.protector = protector; }

    // Returns the stored blob as lower-case hex, to compare with hex(seal(...)), and nothing when
    // the download has no secret row. The id is pasted into the SQL as text.
    std::optional<std::string> stored_blob(const base::Uuid& id) {
        return raw->text("SELECT lower(hex(encrypted_payload)) FROM secrets WHERE download_id = '" +
                         id.to_string() + "'");
    }

    // Shared with the store, so a test can set fail_with and read calls while the store is using
    // it.
    std::shared_ptr<FakeProtector> protector = std::make_shared<FakeProtector>();
};

TEST_F(SecretsTest, HeadersRoundTripInOrderWithTheirOrigin) {
    const base::Uuid id = insert().id;
    const std::vector<HeaderPair> cases[] = {
        {{"Cookie", "sid=abc; theme=dark"}, {"Referer", "https://example.test/page"}},
        {{"X-Tabbed", "a\tb\t"}, {"Accept-Language", ""}, {"", "no name"}},
        {{"cookie", "  spaced  "}, {"Cookie", "second"}},
        {},
    };
    // Each case overwrites the same row. Between them the cases check order, duplicate and
    // case-variant names, tabs inside values, empty names and values, and an empty list, all of
    // which must come back unchanged.
    for (const auto& headers : cases) {
        ASSERT_TRUE(store->save_secret(id, "https://example.test", headers).has_value());
        auto loaded = store->load_secret(id);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ(**loaded, (SecretRecord{"https://example.test", headers}));
    }
    // Even an empty list is stored sealed.
    EXPECT_EQ(stored_blob(id), hex(FakeProtector::seal({})));
}

TEST_F(SecretsTest, StoredPayloadIsTheSealedLineFormat) {
    const base::Uuid id = insert().id;
    const std::vector<HeaderPair> headers = {{"Cookie", "a=1"}, {"Referer", "r"}};
    ASSERT_TRUE(store->save_secret(id, "https://o.test", headers).has_value());
    // The plain payload is one line per header, with a tab between name and value and a newline at
    // the end of each line. The stored blob is that text sealed.
    const std::string_view payload = "Cookie\ta=1\nReferer\tr\n";
    EXPECT_EQ(stored_blob(id),
              hex(FakeProtector::seal(
                  {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()})));
}

TEST_F(SecretsTest, BadHeadersAreRefusedBeforeAnythingIsSealedOrWritten) {
    const base::Uuid id = insert().id;
    ASSERT_TRUE(store->save_secret(id, "https://kept.test", {{{"Cookie", "kept"}}}).has_value());
    const auto blob_before = stored_blob(id);
    // Recorded after the good save, so the final check shows that none of the refused saves
    // reached the protector.
    const int calls_before = protector->calls;
    // A tab, newline or carriage return in a name, or a carriage return or newline in a value,
    // would break the line format. A tab inside a value is allowed, as the round-trip test shows.
    const HeaderPair bad[] = {
        {"Na\tme", "v"},
        {"Na\nme", "v"},
        {"Na\rme", "v"},
        {"Name", "v\r"},
        {"Name", "v\nInjected\tx"},
    };
    for (const auto& pair : bad) {
        // A valid pair comes first, so the check covers the whole list: the valid pair must not be
        // sealed or written either.
        const std::vector<HeaderPair> headers = {{"Good", "first"}, pair};
        auto saved = store->save_secret(id, "https://other.test", headers);
        ASSERT_FALSE(saved.has_value()) << pair.first;
        EXPECT_EQ(saved.error(), StoreError::range("header"));
    }
    EXPECT_EQ(protector->calls, calls_before);
    EXPECT_EQ(stored_blob(id), blob_before);
    // The origin from the earlier save also stays, not the one passed with the refused headers.
    EXPECT_EQ(store->load_secret(id).value()->scope_origin, "https://kept.test");
}

TEST_F(SecretsTest, SavingAgainKeepsTheFirstTimeAndTakesTheNewHeaders) {
    const base::Uuid id = insert().id;
    ASSERT_TRUE(store->save_secret(id, "https://a.test", {{{"Cookie", "1"}}}).has_value());
    // created_at must stay at this instant through later saves, while the origin and headers are
    // replaced.
    const auto first_time = clock.now_unix_ms();
    clock.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(store->save_secret(id, "https://b.test", {{{"Referer", "2"}}}).has_value());
    EXPECT_EQ(store->load_secret(id).value(), (SecretRecord{"https://b.test", {{"Referer", "2"}}}));
    EXPECT_EQ(raw->integer("SELECT created_at FROM secrets"), first_time);
    // Saving again updates the single row for the download instead of adding a second one.
    EXPECT_EQ(raw->integer("SELECT count(*) FROM secrets"), 1);
}

TEST_F(SecretsTest, AbsentRowsAndDeletion) {
    const base::Uuid id = insert().id;
    // A download with no secret row loads as an empty optional, not as an error, and deleting a
    // secret that does not exist still succeeds.
    EXPECT_EQ(store->load_secret(id).value(), std::nullopt);
    EXPECT_TRUE(store->delete_secret(id).has_value());
    ASSERT_TRUE(store->save_secret(id, "https://a.test", {{{"Cookie", "1"}}}).has_value());
    ASSERT_TRUE(store->delete_secret(id).has_value());
    EXPECT_EQ(store->load_secret(id).value(), std::nullopt);

    // A random id has no row in downloads, so the foreign key on secrets refuses the insert, and
    // the SQLite extended code shows up in sql_code.
    auto orphan = store->save_secret(base::Uuid::random_v4(), "https://a.test", {});
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error().sql_code, SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST_F(SecretsTest, ProtectionFailuresAreReportedAndWriteNothing) {
    const base::Uuid id = insert().id;
    ASSERT_TRUE(store->save_secret(id, "https://a.test", {{{"Cookie", "1"}}}).has_value());
    const auto blob_before = stored_blob(id);

    // Only this second save is made to fail. The blob sealed by the first save must survive it.
    protector->fail_with = EACCES;
    auto saved = store->save_secret(id, "https://b.test", {{{"Cookie", "2"}}});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), StoreError::protect_os(EACCES));
    EXPECT_EQ(store_error_text(saved.error()),
              "secret protection failed: " + base::os_error_text(EACCES));
    EXPECT_EQ(stored_blob(id), blob_before);
    // Loading also goes through the protector, so it fails with the same errno while fail_with is
    // set.
    EXPECT_EQ(store->load_secret(id).error(), StoreError::protect_os(EACCES));
    protector->fail_with = 0;

    // A blob this user cannot open fails every load; plain text that is not UTF-8 is refused.
    raw->exec("UPDATE secrets SET encrypted_payload = x'00010203'");
    // These four bytes lack the marker, so the fake refuses them with EBADMSG.
    EXPECT_EQ(store->load_secret(id).error(), StoreError::protect_os(EBADMSG));
    // The blob is sealed correctly but holds the byte 0xff, which never occurs in valid UTF-8, so
    // the unsealed text is rejected as a range error on "secret".
    const std::uint8_t not_utf8[] = {'C', '\t', 0xff, '\n'};
    raw->exec("UPDATE secrets SET encrypted_payload = x'" + hex(FakeProtector::seal(not_utf8)) +
              "'");
    EXPECT_EQ(store->load_secret(id).error(), StoreError::range("secret"));
}

// Finishing a download forgets the browser's headers but keeps the link's own credential, so
// that restarting the finished download can still log in; a credential that cannot be opened
// goes with the rest rather than holding the finish up.
TEST_F(SecretsTest, FinishingKeepsOnlyTheLinksCredential) {
    // protect_error applies only while finish_download runs, and after is what load_secret must
    // return once the finish is done.
    struct Case {
        const char* name;
        std::vector<HeaderPair> headers;
        int protect_error;
        std::optional<SecretRecord> after;
    };
    const Case cases[] = {
        {"browser headers only", {{"cookie", "a=1"}, {"referer", "r"}}, 0, std::nullopt},
        {"with the link's credential",
         {{"cookie", "a=1"}, {"Authorization", "Basic dTpw"}, {"referer", "r"}},
         0,
         SecretRecord{"https://a.test", {{"Authorization", "Basic dTpw"}}}},
        {"credential that cannot be opened",
         {{"Authorization", "Basic dTpw"}},
         EACCES,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const base::Uuid id = insert().id;
        // The save runs with a working protector; only the finish runs under the case's error.
        ASSERT_TRUE(store->save_secret(id, "https://a.test", c.headers).has_value());
        protector->fail_with = c.protect_error;
        ASSERT_TRUE(store->finish_download(id, "/d/f.bin", std::nullopt).has_value());
        protector->fail_with = 0;
        EXPECT_EQ(store->get_download(id).value()->state, DownloadState::Completed);
        EXPECT_EQ(store->load_secret(id).value(), c.after);
    }
}

TEST_F(SecretsTest, StoreWithoutAProtectorRefusesSecrets) {
    StoreOptions options;
    options.clock = &clock;
    // A second store on the same file with only the clock set, so it has no protector, while the
    // fixture's store keeps its own.
    auto bare = open_store(db_path, options);
    ASSERT_TRUE(bare.has_value());
    const base::Uuid id = insert().id;
    // Without a protector, saving fails with ENOKEY. Loading fails the same way even when a row
    // exists, as the row the fixture's store writes next shows.
    EXPECT_EQ((*bare)->save_secret(id, "https://a.test", {}).error(),
              StoreError::protect_os(ENOKEY));
    ASSERT_TRUE(store->save_secret(id, "https://a.test", {}).has_value());
    EXPECT_EQ((*bare)->load_secret(id).error(), StoreError::protect_os(ENOKEY));
}

TEST_F(SecretsTest, AddedDownloadStoresRowHeadersAndKeyTogether) {
    const NewDownload download{.url = "https://a.test/f", .dest_dir = "/d"};
    const DownloadExtras extras{.scope_origin = "https://a.test",
                                .headers = {{"cookie", "sid=1"}, {"referer", "https://a.test/"}},
                                .handoff_key = "key-1"};
    // One call adds the downloads row, the sealed headers and the hand-off key.
    auto added = store->insert_download(download, extras);
    ASSERT_TRUE(added.has_value()) << added.error();
    ASSERT_TRUE(added->inserted.has_value());
    // inserted is filled only when a new row was made, while id is filled in either case, which
    // the repeated-key test relies on.
    EXPECT_EQ(added->inserted->id, added->id);
    EXPECT_EQ(added->inserted->url, "https://a.test/f");
    EXPECT_EQ(added->inserted->state, DownloadState::Queued);
    EXPECT_EQ(store->load_secret(added->id).value(),
              (SecretRecord{"https://a.test", extras.headers}));
    EXPECT_EQ(store->find_handoff("key-1").value(), added->id);

    // Without headers no secret row is made; without a key no hand-off.
    auto plain = store->insert_download(download, DownloadExtras{});
    ASSERT_TRUE(plain.has_value()) << plain.error();
    // With empty extras no secret row is written, and the handoffs count stays at the single key-1
    // row.
    EXPECT_EQ(store->load_secret(plain->id).value(), std::nullopt);
    EXPECT_EQ(raw->integer("SELECT count(*) FROM handoffs"), 1);
}

TEST_F(SecretsTest, AddedDownloadWithALiveKeyStoresNothingAndNamesTheEarlierOne) {
    const NewDownload download{.url = "https://a.test/f", .dest_dir = "/d"};
    const DownloadExtras extras{.scope_origin = "https://a.test",
                                .headers = {{"cookie", "sid=1"}},
                                .handoff_key = "k"};
    const auto first = store->insert_download(download, extras);
    ASSERT_TRUE(first.has_value()) << first.error();

    // The same key again while its download exists returns the earlier id with inserted empty, and
    // writes no second download or secret row.
    const auto repeated = store->insert_download(download, extras);
    ASSERT_TRUE(repeated.has_value()) << repeated.error();
    EXPECT_EQ(repeated->id, first->id);
    EXPECT_EQ(repeated->inserted, std::nullopt);
    EXPECT_EQ(raw->integer("SELECT count(*) FROM downloads"), 1);
    EXPECT_EQ(raw->integer("SELECT count(*) FROM secrets"), 1);

    // A key whose download is gone answers for nothing: the add stores a new one under it.
    ASSERT_TRUE(store->delete_download(first->id).has_value());
    // The handoff row outlives the deleted download, but find_handoff no longer answers for it, so
    // this add makes a fresh download and k then points at the new one.
    const auto after_removal = store->insert_download(download, extras);
    ASSERT_TRUE(after_removal.has_value()) << after_removal.error();
    ASSERT_TRUE(after_removal->inserted.has_value());
    EXPECT_NE(after_removal->id, first->id);
    EXPECT_EQ(store->find_handoff("k").value(), after_removal->id);
}

TEST_F(SecretsTest, AddedDownloadLeavesNothingWhenAnyPartFails) {
    const NewDownload download{.url = "https://a.test/f", .dest_dir = "/d"};
    const DownloadExtras extras{
        .scope_origin = "https://a.test", .headers = {{"cookie", "sid=1"}}, .handoff_key = "k"};
    // arrange makes one part of the add fail, and undo restores the setup so that the next case
    // starts clean.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        DownloadExtras extras;
    };
    const Case cases[] = {
        {"hand-off write fails",
         [&] {
             // This trigger aborts any insert into handoffs, so the other writes of the same add
             // must be rolled back with it.
             raw->exec(
                 "CREATE TRIGGER refuse BEFORE INSERT ON handoffs BEGIN "
                 "SELECT RAISE(ABORT, 'refused'); END");
         },
         [&] { raw->exec("DROP TRIGGER refuse"); }, extras},
        {"header write fails",
         [&] {
             // The same trigger on secrets: the download and hand-off writes of this add must not
             // remain either.
             raw->exec(
                 "CREATE TRIGGER refuse BEFORE INSERT ON secrets BEGIN "
                 "SELECT RAISE(ABORT, 'refused'); END");
         },
         [&] { raw->exec("DROP TRIGGER refuse"); }, extras},
        {"sealing fails", [&] { protector->fail_with = EACCES; }, [&] { protector->fail_with = 0; },
         extras},
        {"header not storable", [] {}, [] {},
         DownloadExtras{.scope_origin = "https://a.test",
                        .headers = {{"cookie", "a\nb"}},
                        .handoff_key = "k"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_FALSE(store->insert_download(download, c.extras).has_value());
        // Drops the trigger or resets fail_with before the next case, which reuses the trigger
        // name refuse.
        c.undo();
        // All three tables are empty after each failure, so the add keeps all of its parts or
        // none.
        EXPECT_EQ(raw->integer("SELECT count(*) FROM downloads"), 0);
        EXPECT_EQ(raw->integer("SELECT count(*) FROM secrets"), 0);
        EXPECT_EQ(raw->integer("SELECT count(*) FROM handoffs"), 0);
    }
    // The store goes on working after the rolled-back attempts.
    EXPECT_TRUE(store->insert_download(download, extras).has_value());
    // Exactly one download exists after the final add, so the failed attempts left no rows behind.
    EXPECT_EQ(raw->integer("SELECT count(*) FROM downloads"), 1);
}

TEST(ProtectSecret, PayloadsOfFourGibibytesAreTooLarge) {
    FakeProtector protector;
    // 1 << 32 is 4294967296 bytes, exactly four gibibytes.
    const std::size_t size = std::size_t{1} << 32;
    // Reserved but never touched: the size alone must refuse it.
    void* reserved =
        ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(reserved), size);
    // Both directions refuse on the length alone, before the mapped pages are read.
    EXPECT_EQ(protect_secret(&protector, huge).error(), StoreError::protect_too_large());
    EXPECT_EQ(unprotect_secret(&protector, huge).error(), StoreError::protect_too_large());
    // calls staying at 0 shows that the protector was never reached.
    EXPECT_EQ(protector.calls, 0);
    ::munmap(reserved, size);
}

TEST(SecretPayload, ParsingTable) {
    struct Case {
        std::string_view payload;
        std::vector<HeaderPair> headers;
    };
    // Lines split on newlines. A carriage return is dropped only directly before a newline, so
    // "A\t1\r" at the end keeps it. The first tab separates the name from the value and later tabs
    // stay in the value. Lines without a tab and empty lines are skipped, and a last line without
    // a newline still counts.
    const Case cases[] = {
        {"Cookie\ta=1\r\n\nno tab here\n", {{"Cookie", "a=1"}}},
        {"", {}},
        {"A\t1\nB\t2", {{"A", "1"}, {"B", "2"}}},
        {"A\tx\ty\n", {{"A", "x\ty"}}},
        {"A\t1\r\r\n", {{"A", "1\r"}}},
        {"A\t1\r", {{"A", "1\r"}}},
        {"\tvalue\n", {{"", "value"}}},
        {"\n\n\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_secret_payload(c.payload), c.headers) << c.payload;
    }
}

// The real protector under the store, end to end.
class KeyFileSecretsTest : public testing::StoreFixture {
  protected:
    // Runs before the store opens, so the data directory exists when KeyFileProtector is built on
    // it.
    void customize(StoreOptions& options) override {
        std::filesystem::create_directory(sandbox / "data");
        options.protector = std::make_shared<platform::KeyFileProtector>(sandbox / "data");
    }
};

TEST_F(KeyFileSecretsTest, HeadersAreStoredSealedAndAFlippedByteIsRefused) {
    const base::Uuid id = insert().id;
    const std::vector<HeaderPair> headers = {{"Cookie", "sid=very-secret-session"},
                                             {"Referer", "https://example.test/"}};
    ASSERT_TRUE(store->save_secret(id, "https://example.test", headers).has_value());
    EXPECT_EQ(store->load_secret(id).value(), (SecretRecord{"https://example.test", headers}));
    // instr on the raw blob finds no plain copy of the session cookie in the stored bytes.
    EXPECT_EQ(raw->integer("SELECT count(*) FROM secrets WHERE instr(encrypted_payload, "
                           "CAST('very-secret' AS BLOB)) > 0"),
              0);

    std::vector<std::uint8_t> blob = raw->blob("SELECT encrypted_payload FROM secrets");
    const std::string payload = "Cookie\tsid=very-secret-session\nReferer\thttps://example.test/\n";
    // The sealed size is the length of this exact line-format text plus a fixed 29 bytes.
    ASSERT_EQ(blob.size(), 1 + 12 + payload.size() + 16);
    // Flipping a single bit of the stored blob must make the real protector refuse the whole load
    // with EBADMSG rather than return altered headers.
    blob[20] ^= 0x01;
    // Written through a bound parameter because the blob holds arbitrary bytes.
    raw->exec_with_blob("UPDATE secrets SET encrypted_payload = ?1", blob);

    auto loaded = store->load_secret(id);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, StoreErrorKind::Protect);
    EXPECT_EQ(store_error_text(loaded.error()),
              "secret protection failed: " + base::os_error_text(EBADMSG));
}

}  // namespace
}  // namespace quillo::store
