#include "engine/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

#include "test/support/sandbox.h"

namespace quillo::engine {
namespace {

net::Url url_of(const std::string& text) {
    auto url = net::Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return *url;
}

// Test names from the cases' descriptions.
auto case_name = [](const auto& info) {
    std::string name;
    for (char c : info.param.name) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
};

// --- redirect rule -----------------------------------------------------------------------

struct RedirectCase {
    std::string name;
    std::vector<std::string> chain;  // first URL .. the URL that answered
    std::string target;
    std::optional<std::string> refusal;
};

void PrintTo(const RedirectCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::string> hops(std::size_t count) {
    std::vector<std::string> chain;
    for (std::size_t i = 0; i < count; ++i) {
        chain.push_back("http://h/" + std::to_string(i));
    }
    return chain;
}

class RedirectPolicy : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectPolicy, FollowsOrRefuses) {
    const RedirectCase& c = GetParam();
    std::vector<net::Url> chain;
    for (const std::string& u : c.chain) {
        chain.push_back(url_of(u));
    }
    EXPECT_EQ(redirect_policy(url_of(c.target), chain), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedirectPolicy,
    ::testing::Values(
        RedirectCase{"first redirect", hops(1), "http://h/next", std::nullopt},
        RedirectCase{"tenth redirect", hops(10), "http://h/next", std::nullopt},
        RedirectCase{"eleventh redirect", hops(11), "http://h/next", "more than 10 redirects"},
        RedirectCase{
            "https to http at once", {"https://h/a"}, "http://h/a", "HTTPS to HTTP downgrade"},
        RedirectCase{"http to https to http",
                     {"http://h/a", "https://h/b"},
                     "http://h/c",
                     "HTTPS to HTTP downgrade"},
        RedirectCase{"http to https", {"http://h/a"}, "https://h/a", std::nullopt},
        RedirectCase{"https to https elsewhere", {"https://h/a"}, "https://other/a", std::nullopt},
        RedirectCase{"an earlier https hop does not count",
                     {"https://h/a", "http://h/b"},
                     "http://h/c",
                     std::nullopt}),
    case_name);

// --- request headers ---------------------------------------------------------------------

struct HeaderCase {
    std::string name;
    std::string url;
    std::optional<store::SecretRecord> secret;
    net::HttpHeaders expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

const net::HttpHeaders kBuiltIn{{"Accept-Encoding", "identity"},
                                {"User-Agent", "BrastowDownloader/0.1.0"}};

net::HttpHeaders with(std::vector<net::HttpHeader> more) {
    net::HttpHeaders headers = kBuiltIn;
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

store::SecretRecord scoped(std::vector<store::HeaderPair> headers) {
    return store::SecretRecord{"https://shop.example", std::move(headers)};
}

class RequestHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RequestHeaders, Built) {
    const HeaderCase& c = GetParam();
    EXPECT_EQ(build_request_headers(url_of(c.url), c.secret), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestHeaders,
    ::testing::Values(
        HeaderCase{"no record", "https://shop.example/f", std::nullopt, kBuiltIn},
        HeaderCase{"own origin, any path", "https://shop.example/deep/f.zip?x=1",
                   scoped({{"Cookie", "a=1"}, {"Referer", "https://shop.example/"}}),
                   with({{"Cookie", "a=1"}, {"Referer", "https://shop.example/"}})},
        HeaderCase{"explicit default port is the same origin", "https://shop.example:443/f",
                   scoped({{"Cookie", "a=1"}}), with({{"Cookie", "a=1"}})},
        HeaderCase{"subdomain", "https://cdn.shop.example/f", scoped({{"Cookie", "a=1"}}),
                   kBuiltIn},
        HeaderCase{"same host over http", "http://shop.example/f", scoped({{"Cookie", "a=1"}}),
                   kBuiltIn},
        HeaderCase{"same host on another port", "https://shop.example:8443/f",
                   scoped({{"Cookie", "a=1"}}), kBuiltIn},
        HeaderCase{"Range and Accept-Encoding in any case are never sent", "https://shop.example/f",
                   scoped({{"Range", "bytes=5-"}, {"ACCEPT-ENCODING", "gzip"}, {"X-A", "1"}}),
                   with({{"X-A", "1"}})},
        HeaderCase{"a stored User-Agent replaces ours", "https://shop.example/f",
                   scoped({{"user-agent", "Browser/9"}}),
                   net::HttpHeaders{{"Accept-Encoding", "identity"}, {"user-agent", "Browser/9"}}},
        HeaderCase{"the later of two stored headers wins", "https://shop.example/f",
                   scoped({{"X-Token", "old"}, {"x-token", "new"}}), with({{"x-token", "new"}})},
        HeaderCase{"a value with a line feed or a control byte is skipped",
                   "https://shop.example/f",
                   scoped({{"X-Bad", "a\nInjected: 1"},
                           {"X-Del", "a\x7f"},
                           {"X-Tab", "a\tb"},
                           {"X-Utf8", "caf\xC3\xA9"}}),
                   with({{"X-Tab", "a\tb"}, {"X-Utf8", "caf\xC3\xA9"}})},
        HeaderCase{"an invalid name is skipped", "https://shop.example/f",
                   scoped({{"Bad Name", "1"}, {"", "1"}, {"Bad:Name", "1"}, {"Ok", "1"}}),
                   with({{"Ok", "1"}})}),
    case_name);

TEST(MakeRequest, RebuildsHeadersForEveryHopAndKeepsTheRange) {
    auto request =
        make_request(url_of("https://shop.example/f"), scoped({{"Cookie", "a=1"}}), "bytes=0-0");
    EXPECT_EQ(request.headers(url_of("https://shop.example/f")),
              with({{"Cookie", "a=1"}, {"Range", "bytes=0-0"}}));
    // After a redirect to another origin, no browser header goes along.
    EXPECT_EQ(request.headers(url_of("https://cdn.example/f")), with({{"Range", "bytes=0-0"}}));
}

// --- a link's own credential ------------------------------------------------------------

TEST(TakeLinkCredential, MovesUserAndPasswordIntoAHeaderForTheLinksOrigin) {
    struct Case {
        std::string name;
        std::string link;
        std::optional<store::SecretRecord> headers;
        std::string url;
        std::optional<store::SecretRecord> expected;
    };
    const Case cases[] = {
        {"no credential: link and headers as they were", "https://shop.example/f?q#x",
         scoped({{"cookie", "a=1"}}), "https://shop.example/f?q#x", scoped({{"cookie", "a=1"}})},
        {"user and password", "https://user:secret@shop.example/f", std::nullopt,
         "https://shop.example/f", scoped({{"Authorization", "Basic dXNlcjpzZWNyZXQ="}})},
        // "a@b:c d" and "p:w@" as percent-encoded parts, sent as their bytes.
        {"encoded parts are decoded", "https://a%40b%3Ac%20d:p%3Aw%40@shop.example/f", std::nullopt,
         "https://shop.example/f", scoped({{"Authorization", "Basic YUBiOmMgZDpwOndA"}})},
        {"a user name alone is a token with an empty password", "https://tok3n@shop.example/f",
         std::nullopt, "https://shop.example/f", scoped({{"Authorization", "Basic dG9rM246"}})},
        {"a password alone", "https://:pw@shop.example/f", std::nullopt, "https://shop.example/f",
         scoped({{"Authorization", "Basic OnB3"}})},
        {"beside the browser's headers, replacing an older one", "https://u:p@shop.example:443/f",
         scoped({{"cookie", "a=1"}, {"Authorization", "Basic old"}}), "https://shop.example/f",
         scoped({{"cookie", "a=1"}, {"Authorization", "Basic dTpw"}})},
        {"headers of another origin make way", "https://u:p@shop.example/f",
         store::SecretRecord{"https://cdn.example", {{"cookie", "a=1"}}}, "https://shop.example/f",
         scoped({{"Authorization", "Basic dTpw"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinkRequest request = take_link_credential(url_of(c.link), c.headers);
        EXPECT_EQ(request.url.str(), c.url);
        EXPECT_EQ(request.headers, c.expected);
    }
}

TEST(TakeLinkCredential, TheCredentialGoesOnlyToTheLinksOrigin) {
    const LinkRequest request =
        take_link_credential(url_of("https://u:p@shop.example/f"), std::nullopt);
    auto sent = make_request(request.url, request.headers);
    EXPECT_EQ(sent.headers(url_of("https://shop.example/next")),
              with({{"Authorization", "Basic dTpw"}}));
    EXPECT_EQ(sent.headers(url_of("https://cdn.example/f")), kBuiltIn);
    EXPECT_EQ(sent.headers(url_of("http://shop.example/f")), kBuiltIn);
}

// --- client errors -----------------------------------------------------------------------

TEST(ErrorToString, RedirectAndTransportJoinTheirCauses) {
    using Kind = net::HttpError::Kind;
    EXPECT_EQ(error_to_string({Kind::Redirect, "error following redirect", {"HTTPS to HTTP"}}),
              DownloadError(DownloadError::Redirect{"error following redirect: HTTPS to HTTP"}));
    EXPECT_EQ(error_to_string({Kind::Transport, "A", {"B", "C"}}),
              DownloadError(DownloadError::Transport{"A: B: C"}));
    EXPECT_EQ(format_download_error(error_to_string({Kind::Transport, "A", {"B", "C"}})),
              "network error: A: B: C");
    EXPECT_EQ(error_to_string({Kind::Canceled, "request canceled", {}}),
              DownloadError(DownloadError::Canceled{}));
}

// --- connection slots --------------------------------------------------------------------

// Acquires a slot on its own thread, so the test can watch it wait.
class Waiter {
  public:
    Waiter(ConnectionSlots& slots, const std::string& url)
        : thread_([this, &slots, url](std::stop_token) {
              auto slot = acquire_connection_slot(slots, url_of(url), stop_.get_token());
              std::lock_guard lock(mutex_);
              result_ = std::move(slot);
              done_ = true;
          }) {}
    ~Waiter() { stop_.request_stop(); }
    bool done() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    bool got_slot() const {
        std::lock_guard lock(mutex_);
        return done_ && result_ && result_->has_value();
    }
    void cancel() { stop_.request_stop(); }
    void release() {
        std::lock_guard lock(mutex_);
        result_.reset();
    }

  private:
    std::stop_source stop_;
    mutable std::mutex mutex_;
    bool done_ = false;
    std::optional<std::expected<ConnectionSlot, DownloadError>> result_;
    std::jthread thread_;
};

std::vector<ConnectionSlot> take(ConnectionSlots& slots, const std::string& url, int count) {
    std::vector<ConnectionSlot> held;
    for (int i = 0; i < count; ++i) {
        auto slot = acquire_connection_slot(slots, url_of(url), {});
        EXPECT_TRUE(slot.has_value());
        held.push_back(std::move(*slot));
    }
    return held;
}

TEST(ConnectionSlots, SeventeenthRequestToOneOriginWaitsWhileGlobalPermitsAreFree) {
    ConnectionSlots slots(16, 32);
    auto held = take(slots, "https://a.example/f", 16);
    Waiter seventeenth(slots, "https://a.example:443/other");  // the same origin
    ASSERT_TRUE(test::wait_for([&] { return slots.origin("https://a.example").waiting() == 1; }));
    EXPECT_FALSE(seventeenth.done());
    EXPECT_EQ(slots.global().available(), 16u);
    held.pop_back();
    EXPECT_TRUE(test::wait_for([&] { return seventeenth.got_slot(); }));
}

TEST(ConnectionSlots, ThirtyThirdRequestWaitsForAGlobalPermit) {
    ConnectionSlots slots(16, 32);
    auto a = take(slots, "https://a.example/", 16);
    auto b = take(slots, "http://a.example/", 16);  // another scheme is another origin
    Waiter third(slots, "https://c.example/");
    ASSERT_TRUE(test::wait_for([&] { return slots.global().waiting() == 1; }));
    // It waits holding its origin permit, never the other way round.
    EXPECT_EQ(slots.origin("https://c.example").available(), 15u);
    a.pop_back();
    EXPECT_TRUE(test::wait_for([&] { return third.got_slot(); }));
}

TEST(ConnectionSlots, CancelledWaiterGetsNothingReturnsItsPermitsAndKeepsTheOrder) {
    ConnectionSlots slots(1, 1);
    auto held = take(slots, "https://a.example/", 1);
    Waiter first(slots, "https://a.example/1");
    ASSERT_TRUE(test::wait_for([&] { return slots.origin("https://a.example").waiting() == 1; }));
    Waiter second(slots, "https://a.example/2");
    ASSERT_TRUE(test::wait_for([&] { return slots.origin("https://a.example").waiting() == 2; }));
    Waiter third(slots, "https://a.example/3");
    ASSERT_TRUE(test::wait_for([&] { return slots.origin("https://a.example").waiting() == 3; }));

    first.cancel();
    ASSERT_TRUE(test::wait_for([&] { return first.done(); }));
    EXPECT_FALSE(first.got_slot());
    held.clear();
    ASSERT_TRUE(test::wait_for([&] { return second.got_slot(); }));
    EXPECT_FALSE(third.done());
    second.release();
    EXPECT_TRUE(test::wait_for([&] { return third.got_slot(); }));
}

TEST(ConnectionSlots, CancelWhileWaitingForTheGlobalPermitReturnsTheOriginPermit) {
    ConnectionSlots slots(4, 1);
    auto held = take(slots, "https://a.example/", 1);
    Waiter other(slots, "https://b.example/");
    ASSERT_TRUE(test::wait_for([&] { return slots.global().waiting() == 1; }));
    EXPECT_EQ(slots.origin("https://b.example").available(), 3u);
    other.cancel();
    ASSERT_TRUE(test::wait_for([&] { return other.done(); }));
    EXPECT_FALSE(other.got_slot());
    EXPECT_EQ(slots.origin("https://b.example").available(), 4u);
}

TEST(ConnectionSlots, ZeroBoundsAreTakenAsOne) {
    ConnectionSlots slots(0, 0);
    EXPECT_EQ(slots.per_host(), 1u);
    EXPECT_EQ(slots.global().available(), 1u);
}

TEST(CreateEngine, HasBothClientsAndTheConfiguredSlots) {
    EngineConfig config;
    config.per_host_connections = 3;
    config.total_connections = 7;
    auto engine = create_engine(config);
    ASSERT_TRUE(engine.has_value());
    EXPECT_NE(engine->client, nullptr);
    EXPECT_NE(engine->h3_client, nullptr);
    EXPECT_EQ(engine->client->options().read_timeout, config.read_timeout);
    EXPECT_EQ(engine->h3_client->options().version, net::HttpVersion::Http3Only);
    EXPECT_EQ(engine->slots->per_host(), 3u);
    EXPECT_EQ(engine->slots->global().available(), 7u);

    config.enable_http3 = false;
    EXPECT_EQ(create_engine(config)->h3_client, nullptr);
}

TEST(CreateEngine, UnusableClientIsATransportError) {
    auto engine = create_engine({}, ClientSettings{.extra_ca_file = "/nonexistent/ca.pem"});
    ASSERT_FALSE(engine.has_value());
    EXPECT_TRUE(engine.error().is<DownloadError::Transport>());
}

}  // namespace
}  // namespace quillo::engine
