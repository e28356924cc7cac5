#include "core/add.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/queue.h"
#include "core/tests/hooked_clock.h"
#include "core/tests/manager_fixture.h"

namespace quillo::core {
namespace {

using std::chrono::hours;
using store::DownloadState;

ManagerError invalid(std::string text) {
    return ManagerError::Invalid{std::move(text)};
}

TEST(ValidateRequest, OriginAndHeaders) {
    const std::string long_value(max_browser_header_value, 'c');
    struct Case {
        const char* name;
        std::string link;
        BrowserContext context;
        std::expected<ValidatedRequest, ManagerError> result;
    };
    const Case cases[] = {
        {"default secure port left out of the origin",
         "https://example.test:443/f.zip",
         {"https://example.test", {}},
         ValidatedRequest{"https://example.test", {}}},
        {"other port kept in the origin",
         "https://example.test:8443/f.zip",
         {"https://example.test:8443", {}},
         ValidatedRequest{"https://example.test:8443", {}}},
        {"plain scheme is another site",
         "http://example.test/f.zip",
         {"https://example.test", {}},
         std::unexpected(invalid("browser context must belong to the link's own site"))},
        {"other port is another site",
         "https://example.test:8443/f.zip",
         {"https://example.test", {}},
         std::unexpected(invalid("browser context must belong to the link's own site"))},
        {"scope compared byte for byte",
         "https://example.test/f.zip",
         {"https://Example.test", {}},
         std::unexpected(invalid("browser context must belong to the link's own site"))},
        {"unparsable link",
         "not a link",
         {"null", {}},
         std::unexpected(invalid("not a valid link"))},
        {"names of any case kept lower-cased, others dropped, order and repeats kept",
         "https://example.test/f",
         {"https://example.test",
          {{"Cookie", "a=1"},
           {"Authorization", "Bearer secret"},
           {"REFERER", "https://example.test/page"},
           {"Origin", "https://example.test"},
           {"User-Agent", "Browser/1"},
           {"Accept-Language", "de"},
           {"cookie", "b=2"}}},
         ValidatedRequest{"https://example.test",
                          {{"cookie", "a=1"},
                           {"referer", "https://example.test/page"},
                           {"user-agent", "Browser/1"},
                           {"accept-language", "de"},
                           {"cookie", "b=2"}}}},
        {"value of exactly the limit",
         "https://example.test/f",
         {"https://example.test", {{"Cookie", long_value}}},
         ValidatedRequest{"https://example.test", {{"cookie", long_value}}}},
        {"one byte over the limit",
         "https://example.test/f",
         {"https://example.test", {{"Cookie", long_value + "c"}}},
         std::unexpected(invalid("header cookie is malformed"))},
        {"kept header with a line feed",
         "https://example.test/f",
         {"https://example.test", {{"Referer", "https://a/\nX-Evil: 1"}}},
         std::unexpected(invalid("header referer is malformed"))},
        {"kept header with a carriage return",
         "https://example.test/f",
         {"https://example.test", {{"USER-AGENT", "a\rb"}}},
         std::unexpected(invalid("header user-agent is malformed"))},
        {"kept header with a NUL",
         "https://example.test/f",
         {"https://example.test", {{"Accept-Language", std::string("de\0en", 5)}}},
         std::unexpected(invalid("header accept-language is malformed"))},
        {"dropped header is not looked at",
         "https://example.test/f",
         {"https://example.test", {{"X-Note", "a\nb\r\0" + long_value + "more"}, {"Cookie", "ok"}}},
         ValidatedRequest{"https://example.test", {{"cookie", "ok"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_request(c.link, c.context), c.result);
    }
}

// A manager whose engine task stands still until it is cancelled, so that what an add stored
// and sent can be looked at while the download counts as running.
class AddTest : public testing::ManagerFixture {
  protected:
    void SetUp() override {
        runner_ = [](std::shared_ptr<const engine::Engine>, engine::DownloadJob,
                     std::shared_ptr<engine::DownloadSink>,
                     std::shared_ptr<engine::TransferProgress>, runtime::CancellationToken cancel)
            -> std::expected<engine::DownloadOutcome, engine::DownloadError> {
            std::mutex mutex;
            std::condition_variable_any cv;
            std::unique_lock lock(mutex);
            cv.wait(lock, cancel.token(), [] { return false; });
            return std::unexpected(engine::DownloadError::Canceled{});
        };
        open_ok();
        ASSERT_TRUE(manager_);
        changes.emplace(subscribe(*manager_));
    }

    std::expected<base::Uuid, ManagerError> add_link(std::string_view link,
                                                     AddOptions options = {}) {
        return add_download(*manager_, link, downloads(), options);
    }

    std::size_t download_count() {
        auto rows = manager_->store->list_download_rows();
        EXPECT_TRUE(rows.has_value());
        return rows ? rows->size() : 0;
    }

    // Everything broadcast so far, without waiting.
    std::vector<StateChange> sent() {
        std::stop_source stopped;
        stopped.request_stop();
        std::vector<StateChange> out;
        while (auto change = changes->receive(stopped.get_token())) {
            out.push_back(*change);
        }
        return out;
    }

    std::optional<runtime::BroadcastReceiver<StateChange>> changes;
};

TEST_F(AddTest, StoresTheRowAnnouncesItAndStartsIt) {
    const AddOptions options{.rate_limit = 50'000,
                             .requested_name = "name.bin",
                             .expected_sha256 = std::string(64, 'a'),
                             .priority = store::Priority::High};
    const auto id = add_link("\u3000  https://example.test/file.bin \t\n\u00a0", options);
    ASSERT_TRUE(id.has_value()) << manager_error_text(id.error());

    const auto stored = row(*id);
    EXPECT_EQ(stored.url, "https://example.test/file.bin");
    EXPECT_EQ(stored.dest_dir, downloads());
    EXPECT_EQ(stored.requested_name, "name.bin");
    EXPECT_EQ(stored.expected_sha256, std::string(64, 'a'));
    EXPECT_EQ(stored.rate_limit, 50'000u);
    EXPECT_EQ(stored.priority, store::Priority::High);
    EXPECT_EQ(stored.created_at, clock_.now_unix_ms());
    // The add's own pump pass started it.
    EXPECT_EQ(stored.state, DownloadState::Downloading);
    EXPECT_TRUE(is_running(*manager_, *id));
    EXPECT_EQ(sent(), (std::vector<StateChange>{{*id, DownloadState::Queued},
                                                {*id, DownloadState::Downloading}}));
}

TEST_F(AddTest, StartPausedWaitsNotStarted) {
    const auto id = add_link("https://example.test/a", {.start_paused = true});
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(row(*id).state, DownloadState::Paused);
    EXPECT_EQ(row(*id).reason, "Not started");
    EXPECT_EQ(sent(), (std::vector<StateChange>{{*id, DownloadState::Paused}}));
}

TEST_F(AddTest, RepeatedHandOffAnswersWithTheFirstDownloadForADay) {
    const AddOptions keyed{.idempotency_key = "hand-off-1", .start_paused = true};
    const auto first = add_link("https://example.test/a", keyed);
    ASSERT_TRUE(first.has_value());
    sent();

    clock_.advance(hours(23));
    EXPECT_EQ(add_link("https://example.test/other", keyed), first);
    EXPECT_EQ(download_count(), 1u);
    EXPECT_TRUE(sent().empty());

    clock_.advance(hours(2));
    const auto after_a_day = add_link("https://example.test/a", keyed);
    ASSERT_TRUE(after_a_day.has_value());
    EXPECT_NE(after_a_day, first);
    EXPECT_EQ(download_count(), 2u);
    // The key now answers with the new download.
    EXPECT_EQ(add_link("https://example.test/a", keyed), after_a_day);

    ASSERT_TRUE(manager_->store->delete_download(*after_a_day).has_value());
    const auto after_removal = add_link("https://example.test/a", keyed);
    ASSERT_TRUE(after_removal.has_value());
    EXPECT_NE(after_removal, after_a_day);
    EXPECT_EQ(download_count(), 2u);
}

TEST_F(AddTest, BrowserHeadersAreStoredSealedForTheLinksOrigin) {
    const AddOptions options{
        .browser_context =
            BrowserContext{"https://example.test", {{"Cookie", "sid=1"}, {"Authorization", "x"}}},
        .start_paused = true};
    const auto id = add_link("https://example.test:443/a", options);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(manager_->store->load_secret(*id).value(),
              (store::SecretRecord{"https://example.test", {{"cookie", "sid=1"}}}));

    // Nothing kept: no secret row at all.
    const AddOptions dropped{
        .browser_context = BrowserContext{"https://example.test", {{"Origin", "x"}}},
        .start_paused = true};
    const auto bare = add_link("https://example.test/b", dropped);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(manager_->store->load_secret(*bare).value(), std::nullopt);
}

// The link is kept without its user information, and the credential sealed for its origin,
// beside the browser's headers when there are some.
TEST_F(AddTest, ALinksUserAndPasswordAreStoredSealedAndTheLinkWithoutThem) {
    struct Case {
        const char* name;
        std::string link;
        std::optional<BrowserContext> context;
        std::string url;
        std::optional<store::SecretRecord> secret;
    };
    const std::string basic = "Basic dXNlcjpzM2NyZXQtcHc=";  // user:s3cret-pw
    const Case cases[] = {
        {"user and password", " https://user:s3cret-pw@example.test/a b ", std::nullopt,
         "https://example.test/a%20b",
         store::SecretRecord{"https://example.test", {{"Authorization", basic}}}},
        {"beside a browser cookie", "https://user:s3cret-pw@example.test/a",
         BrowserContext{"https://example.test", {{"Cookie", "sid=1"}}}, "https://example.test/a",
         store::SecretRecord{"https://example.test",
                             {{"cookie", "sid=1"}, {"Authorization", basic}}}},
        {"no credential: the link as given", "https://Example.test/a b", std::nullopt,
         "https://Example.test/a b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = add_link(c.link, {.browser_context = c.context, .start_paused = true});
        ASSERT_TRUE(id.has_value()) << manager_error_text(id.error());
        EXPECT_EQ(row(*id).url, c.url);
        EXPECT_EQ(manager_->store->load_secret(*id).value(), c.secret);
    }
}

TEST_F(AddTest, FailedAddStoresSendsAndStartsNothing) {
    struct Case {
        const char* name;
        const char* trigger;  // SQL making one of the writes fail, or none
        AddOptions options;
        bool store_error;
    };
    const AddOptions handed_off{
        .browser_context = BrowserContext{"https://example.test", {{"Cookie", "sid=1"}}},
        .idempotency_key = "k"};
    const Case cases[] = {
        {"row refused", "CREATE TRIGGER refuse BEFORE INSERT ON downloads", handed_off, true},
        {"headers refused", "CREATE TRIGGER refuse BEFORE INSERT ON secrets", handed_off, true},
        {"hand-off key refused", "CREATE TRIGGER refuse BEFORE INSERT ON handoffs", handed_off,
         true},
        {"malformed header", nullptr,
         AddOptions{.browser_context = BrowserContext{"https://example.test", {{"Cookie", "a\nb"}}},
                    .idempotency_key = "k"},
         false},
        {"context of another site", nullptr,
         AddOptions{.browser_context = BrowserContext{"https://other.test", {}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.trigger) {
            exec_sql(std::string(c.trigger) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }
        const auto added = add_link("https://example.test/a", c.options);
        if (c.trigger) {
            exec_sql("DROP TRIGGER refuse");
        }
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().is<ManagerError::Store>(), c.store_error);
        EXPECT_EQ(added.error().is<ManagerError::Invalid>(), !c.store_error);
        EXPECT_EQ(download_count(), 0u);
        EXPECT_EQ(manager_->store->find_handoff("k").value(), std::nullopt);
        EXPECT_TRUE(sent().empty());
    }
    // A browser's retry after the failures adds exactly one download.
    const auto retried = add_link("https://example.test/a", handed_off);
    ASSERT_TRUE(retried.has_value());
    EXPECT_EQ(add_link("https://example.test/a", handed_off), retried);
    EXPECT_EQ(download_count(), 1u);
    EXPECT_EQ(manager_->store->load_secret(*retried).value()->headers.size(), 1u);
}

// Hand-offs with one key arriving at the same instant, as from several native-host processes
// at once: every add makes its look-up of the key before any of them stores its row, and the
// first to store holds the others back a while.
class AddRace : public testing::ManagerFixture {};

TEST_F(AddRace, HandOffsWithOneKeyAtOnceMakeOneDownload) {
    constexpr int adds = 8;
    testing::HookedClock clock(clock_);
    std::barrier looked_up(adds);
    static thread_local int reads = 0;
    static thread_local bool adding = false;
    // An add reads the clock first for the look-up's 24 hours, next just before it stores.
    clock.hook = [&looked_up] {
        if (!adding) {
            return;
        }
        ++reads;
        if (reads == 1) {
            looked_up.arrive_and_wait();
        } else if (reads == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    clock_override_ = &clock;
    DownloadManager& manager = open_ok();
    auto changes = subscribe(manager);

    const AddOptions keyed{.idempotency_key = "k8", .start_paused = true};
    std::vector<std::expected<base::Uuid, ManagerError>> ids(adds);
    {
        std::vector<std::jthread> threads;
        for (auto& id : ids) {
            threads.emplace_back([&, out = &id] {
                adding = true;
                *out = add_download(manager, "https://example.test/f8.bin", downloads(), keyed);
            });
        }
    }
    std::set<std::string> distinct;
    for (const auto& id : ids) {
        EXPECT_TRUE(id.has_value()) << manager_error_text(id.error());
        distinct.insert(id ? id->to_string() : "failed");
    }
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(manager.store->count_downloads().value(), 1u);
    EXPECT_EQ(manager.store->find_handoff("k8").value(), ids.front());
    // Only the download that was stored is announced.
    std::stop_source stopped;
    stopped.request_stop();
    std::vector<StateChange> sent;
    while (auto change = changes.receive(stopped.get_token())) {
        sent.push_back(*change);
    }
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty() && ids.front()) {
        EXPECT_EQ(sent.front(), (StateChange{*ids.front(), DownloadState::Paused}));
    }
    // The manager goes before the clock it runs on.
    manager_.reset();
}

}  // namespace
}  // namespace quillo::core
