#include <gtest/gtest.h>

#include <fstream>

#include "engine/http.h"
#include "test/support/caddy_server.h"
#include "test/support/loopback_server.h"
#include "test/support/sandbox.h"

namespace quillo::engine {
namespace {

using test::LoopbackServer;

net::Url url_of(const std::string& text) {
    auto url = net::Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return *url;
}

Engine make_engine(ClientSettings settings = {}) {
    auto engine = create_engine(EngineConfig{}, settings);
    EXPECT_TRUE(engine.has_value());
    return *engine;
}

std::expected<net::HttpResponse, DownloadError> get(
    const Engine& engine, const std::string& url,
    const std::optional<store::SecretRecord>& secret = std::nullopt) {
    auto response = engine.client->send(make_request(url_of(url), secret), {});
    if (!response) {
        return std::unexpected(error_to_string(response.error()));
    }
    return std::move(*response);
}

// /r0 -> /r1 -> ... -> /r<count-1> -> /file, with relative Locations.
void redirect_chain(LoopbackServer& server, int count) {
    server.serve("/file", {.size = 100, .seed = 1});
    for (int i = 0; i < count; ++i) {
        std::string next = i + 1 == count ? "file" : "r" + std::to_string(i + 1);
        server.serve_redirect("/r" + std::to_string(i), next);
    }
}

TEST(EngineRedirects, TenAreFollowedTheEleventhIsRefused) {
    LoopbackServer server;
    LoopbackServer longer;
    redirect_chain(server, 10);
    redirect_chain(longer, 11);
    Engine engine = make_engine();
    auto ten = get(engine, server.url("/r0"));
    ASSERT_TRUE(ten.has_value()) << format_download_error(ten.error());
    EXPECT_EQ(ten->status(), 200);
    EXPECT_EQ(ten->url().str(), server.url("/file"));

    auto eleven = get(engine, longer.url("/r0"));
    ASSERT_FALSE(eleven.has_value());
    EXPECT_TRUE(eleven.error().is<DownloadError::Redirect>());
    EXPECT_EQ(longer.requests_for("/file").size(), 0u);
}

TEST(EngineRedirects, BrowserHeadersStayWithTheirOrigin) {
    LoopbackServer own;
    LoopbackServer other;
    other.serve("/f", {.size = 10, .seed = 1});
    own.serve_redirect("/start", other.url("/bounce"));
    other.serve_redirect("/bounce", own.url("/back"));
    own.serve_redirect("/back", other.url("/f"));
    store::SecretRecord secret{own.origin(), {{"Cookie", "session=1"}, {"User-Agent", "B/1"}}};

    auto response = get(make_engine(), own.url("/start"), secret);
    ASSERT_TRUE(response.has_value()) << format_download_error(response.error());
    EXPECT_EQ(response->status(), 200);

    for (const auto& r : own.requests()) {
        EXPECT_EQ(r.header("Cookie"), "session=1") << r.path;
        EXPECT_EQ(r.header("User-Agent"), "B/1") << r.path;
    }
    ASSERT_EQ(other.requests().size(), 2u);
    for (const auto& r : other.requests()) {
        EXPECT_EQ(r.header("Cookie"), std::nullopt) << r.path;
        EXPECT_EQ(r.header("User-Agent"), "BrastowDownloader/0.1.0") << r.path;
        EXPECT_EQ(r.header("Accept-Encoding"), "identity") << r.path;
    }
}

TEST(SendRequest, HoldsTheSlotWhileTheResponseLives) {
    LoopbackServer server;
    server.serve("/f", {.size = 1000, .seed = 2});
    EngineConfig config;
    config.per_host_connections = 1;
    auto engine = create_engine(config);
    ASSERT_TRUE(engine.has_value());
    auto origin = engine->slots->origin(server.origin());
    {
        auto sent = send_request(*engine, *engine->client, url_of(server.url("/f")), std::nullopt,
                                 "bytes=0-0", {});
        ASSERT_TRUE(sent.has_value()) << format_download_error(sent.error());
        EXPECT_EQ(sent->response.status(), 206);
        EXPECT_EQ(origin.available(), 0u);
    }
    EXPECT_EQ(origin.available(), 1u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Range"), "bytes=0-0");
    EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "identity");

    std::stop_source stop;
    stop.request_stop();
    auto canceled = send_request(*engine, *engine->client, url_of(server.url("/f")), std::nullopt,
                                 std::nullopt, stop.get_token());
    ASSERT_FALSE(canceled.has_value());
    EXPECT_TRUE(canceled.error().is<DownloadError::Canceled>());
}

class EngineOverCaddy : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(sandbox_.path() / "www");
        content_ = LoopbackServer::body(3, 0, 1'500'000);
        std::ofstream(sandbox_.path() / "www" / "f.bin", std::ios::binary) << content_;
        plain_.serve("/f.bin", {.size = 10, .seed = 1});
        auto caddy = test::CaddyServer::start(
            sandbox_.path() / "www",
            {.redirects = {{"/to-http", plain_.url("/f.bin")}}, .headers = {}});
        ASSERT_TRUE(caddy.has_value()) << caddy.error();
        caddy_ = std::move(*caddy);
        engine_ = make_engine({.extra_ca_file = caddy_->root_ca(), .clock = nullptr});
    }

    test::Sandbox sandbox_;
    LoopbackServer plain_;
    std::string content_;
    std::unique_ptr<test::CaddyServer> caddy_;
    Engine engine_;
};

TEST_F(EngineOverCaddy, HttpsToHttpRedirectIsRefused) {
    auto response = get(engine_, caddy_->url("/to-http"));
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().is<DownloadError::Redirect>());
    EXPECT_TRUE(plain_.requests().empty());
}

TEST_F(EngineOverCaddy, RefusedRedirectSaysWhy) {
    plain_.serve_redirect("/loop-a", "loop-b");
    plain_.serve_redirect("/loop-b", "loop-a");
    redirect_chain(plain_, 11);
    struct Case {
        const char* what;
        std::string start;
        std::string refused;  // the target the rule turned down
        const char* reason;
    };
    const Case cases[] = {
        {"a loop", plain_.url("/loop-a"), plain_.url("/loop-b"), "more than 10 redirects"},
        {"eleven redirects", plain_.url("/r0"), plain_.url("/file"), "more than 10 redirects"},
        {"https to http", caddy_->url("/to-http"), plain_.url("/f.bin"), "HTTPS to HTTP downgrade"},
    };
    for (const Case& c : cases) {
        auto response = get(engine_, c.start);
        ASSERT_FALSE(response.has_value()) << c.what;
        EXPECT_EQ(
            format_download_error(response.error()),
            "redirect rejected: error following redirect for url (" + c.refused + "): " + c.reason)
            << c.what;
    }
}

TEST_F(EngineOverCaddy, Http3ClientFetchesTheSameBytes) {
    ASSERT_NE(engine_.h3_client, nullptr);
    auto response =
        engine_.h3_client->send(make_request(url_of(caddy_->url("/f.bin")), std::nullopt,
                                             "bytes=0-0", std::chrono::seconds(5)),
                                {});
    ASSERT_TRUE(response.has_value()) << format_download_error(error_to_string(response.error()));
    EXPECT_EQ(response->status(), 206);
    EXPECT_EQ(response->http_version(), 3);

    auto whole =
        engine_.h3_client->send(make_request(url_of(caddy_->url("/f.bin")), std::nullopt), {});
    ASSERT_TRUE(whole.has_value());
    std::string body;
    while (true) {
        auto chunk = whole->next_chunk({});
        ASSERT_TRUE(chunk.has_value());
        if (chunk->empty()) {
            break;
        }
        body += *chunk;
    }
    EXPECT_TRUE(body == content_);
}

}  // namespace
}  // namespace quillo::engine
