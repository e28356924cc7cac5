/*
 * Drives probe_remote against a local LoopbackServer and checks what it reads from the answer to
 * its first request, a GET for bytes=0-0 with identity encoding: total size, range support, strong
 * ETag, Last-Modified, suggested name, final URL and Alt-Svc h3. A plain 200 answer keeps its
 * body, and with it a connection slot, in the result; a partial answer keeps none. Unwanted
 * statuses, encodings, cancellation and connection failures become DownloadError values. The
 * fixture's engine has four connections, so free_slots() returning 4 after a probe shows no slot
 * was kept.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/probe.h"
#include "test/support/loopback_server.h"

namespace quillo::engine {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::LoopbackServer;
using test::Resource;

class ProbeTest : public ::testing::Test {
  protected:
    ProbeTest() {
        EngineConfig config;
        config.total_connections = 4;
        // value() fails the fixture if the engine cannot be created.
        engine_ = create_engine(config).value();
    }

    std::expected<ProbeResult, DownloadError> probe(
        const std::string& url, const std::optional<store::SecretRecord>& secret = std::nullopt,
        std::stop_token stop = {}) {
        return probe_remote(engine_, net::Url::parse(url).value(), secret, stop);
    }

    // With total_connections = 4, a result of 4 means no connection slot is held.
    std::size_t free_slots() const { return engine_.slots->global().available(); }

    LoopbackServer server_;
    Engine engine_;
};

TEST_F(ProbeTest, FirstByteAnswerGivesSizeRangesAndValidators) {
    server_.serve("/files/report.pdf", {.size = 1000, .seed = 1});
    auto result = probe(server_.url("/files/report.pdf"));
    ASSERT_TRUE(result) << format_download_error(result.error());
    EXPECT_EQ(result->total, 1000u);
    EXPECT_TRUE(result->accepts_ranges);
    // The one-byte partial answer is not the file, so no body is kept.
    EXPECT_FALSE(result->body);
    EXPECT_EQ(result->strong_etag, "\"v1\"");
    EXPECT_EQ(result->last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(result->suggested_name, "report.pdf");
    EXPECT_EQ(result->final_url.str(), server_.url("/files/report.pdf"));
    EXPECT_EQ(result->client, engine_.client);
    EXPECT_FALSE(result->alt_svc_h3);
    EXPECT_FALSE(result->http3);
    EXPECT_EQ(free_slots(), 4u);

    const auto requests = server_.requests_for("/files/report.pdf");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Range"), "bytes=0-0");
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
}

TEST_F(ProbeTest, PartialAnswersOtherThanTheFirstByteGiveNoRanges) {
    struct Case {
        const char* what;
        std::optional<std::string> content_range;  // sent ahead of the server's own
        std::optional<Fault> fault;
        std::optional<std::uint64_t> total;
    };
    // Only an exact "bytes 0-0/N" Content-Range enables ranges; other forms may still give the
    // total, as the last field shows, and a wrong unit case or bytes outside visible ASCII give
    // neither.
    const Case cases[] = {
        {"first byte of an unknown size", "bytes 0-0/*", std::nullopt, std::nullopt},
        {"a longer range", "bytes 0-99/1000", std::nullopt, 1000},
        {"another range", std::nullopt, Fault::wrong_content_range(5), 1000},
        {"unsatisfied form", "bytes */1000", std::nullopt, 1000},
        {"capital B", "Bytes 0-0/1000", std::nullopt, std::nullopt},
        {"not visible ASCII", "bytes 0-0/1000\xC3\xA9", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Resource resource{.size = 1000, .seed = 2};
        if (c.content_range) {
            // Sent ahead of the server's own Content-Range, so the probe sees this value first.
            resource.headers.emplace_back("Content-Range", *c.content_range);
        }
        server_.serve("/f", resource);
        if (c.fault) {
            server_.push_fault("/f", *c.fault);
        }
        auto result = probe(server_.url("/f"));
        ASSERT_TRUE(result) << c.what << ": " << format_download_error(result.error());
        EXPECT_EQ(result->total, c.total) << c.what;
        EXPECT_FALSE(result->accepts_ranges) << c.what;
        EXPECT_FALSE(result->body) << c.what;
    }
    EXPECT_EQ(free_slots(), 4u);
}

TEST_F(ProbeTest, PlainAnswerKeepsItsBodyAndSlotUntilDropped) {
    // ranges = false makes the server answer 200 with the whole body.
    server_.serve("/whole.bin", {.size = 300'000, .seed = 3, .ranges = false});
    auto result = probe(server_.url("/whole.bin"));
    ASSERT_TRUE(result) << format_download_error(result.error());
    EXPECT_EQ(result->total, 300'000u);
    EXPECT_FALSE(result->accepts_ranges);
    ASSERT_TRUE(result->body);
    EXPECT_EQ(result->body->response.status(), 200);
    EXPECT_EQ(free_slots(), 3u);  // the kept body holds its slot

    std::string received;
    for (;;) {
        auto chunk = result->body->response.next_chunk({});
        ASSERT_TRUE(chunk) << chunk.error().message;
        // An empty chunk marks the end of the body.
        if (chunk->empty()) {
            break;
        }
        received += *chunk;
    }
    EXPECT_EQ(received, LoopbackServer::body(3, 0, 300'000));
    // Reading to the end does not free the slot; only dropping the body does.
    EXPECT_EQ(free_slots(), 3u);
    result->body.reset();
    EXPECT_EQ(free_slots(), 4u);
}

TEST_F(ProbeTest, PlainAnswerWithoutLengthHasNoTotal) {
    // Without a known length the server sends no length, so there is no total.
    server_.serve("/chunked", {.size = 5000, .seed = 4, .ranges = false, .known_length = false});
    auto result = probe(server_.url("/chunked"));
    ASSERT_TRUE(result) << format_download_error(result.error());
    EXPECT_EQ(result->total, std::nullopt);
    EXPECT_TRUE(result->body);
    result.value() = ProbeResult{.final_url = result->final_url};  // dropping the body frees it
    EXPECT_EQ(free_slots(), 4u);
}

TEST_F(ProbeTest, EmptyFileIsAnUnsatisfiableFirstByte) {
    // A zero-byte file cannot satisfy bytes=0-0; the probe treats that as a total of 0 with no
    // ranges and no body.
    server_.serve("/empty", {.size = 0});
    auto result = probe(server_.url("/empty"));
    ASSERT_TRUE(result) << format_download_error(result.error());
    EXPECT_EQ(result->total, 0u);
    EXPECT_FALSE(result->accepts_ranges);
    EXPECT_FALSE(result->body);
}

TEST_F(ProbeTest, UnwantedStatusesAndEncodings) {
    // /f answers ranges, /plain answers 200, so gzip is checked on both kinds of answer.
    server_.serve("/f", {.size = 1000});
    server_.serve("/plain", {.size = 1000, .ranges = false});
    struct Case {
        const char* path;
        std::vector<Fault> faults;
        DownloadError error;
    };
    // Retry-After becomes a delay only on the Http error and only in its number form; 403 drops it
    // and an HTTP-date gives none.
    const Case cases[] = {
        {"/missing", {}, DownloadError::NotFound{404}},
        {"/f", {Fault::status_code(403, "120")}, DownloadError::AccessDenied{403}},
        {"/f", {Fault::status_code(410)}, DownloadError::NotFound{410}},
        {"/f", {Fault::status_code(503, "120")}, DownloadError::Http{503, 120s}},
        {"/f", {Fault::status_code(503, "Wed, 21 Oct 2015 07:28:00 GMT")},
         DownloadError::Http{503, std::nullopt}},
        // The first byte refused, and then the whole file too.
        {"/f", {Fault::status_code(416), Fault::status_code(416)},
         DownloadError::Http{416, std::nullopt}},
        {"/f", {Fault::redirect("/elsewhere", 304)}, DownloadError::Http{304, std::nullopt}},
        {"/f", {Fault::gzip()}, DownloadError::UnsupportedEncoding{"gzip"}},
        {"/plain", {Fault::gzip()}, DownloadError::UnsupportedEncoding{"gzip"}},
    };
    for (const auto& c : cases) {
        for (const Fault& fault : c.faults) {
            // Faults are queued per path, one per request; the 416 case queues two because the
            // probe asks again after the first refusal.
            server_.push_fault(c.path, fault);
        }
        auto result = probe(server_.url(c.path));
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error(), c.error) << format_download_error(result.error());
        // Every failing probe must give its slot back.
        EXPECT_EQ(free_slots(), 4u) << format_download_error(c.error);
    }
}

TEST_F(ProbeTest, IdentityInAnyCaseAndUnreadableEncodingsPass) {
    // Encoding values are matched regardless of case and surrounding spaces, and a value outside
    // visible ASCII counts as absent, so neither blocks the probe.
    const char* values[] = {"IDENTITY ", "gzip\xC3\xA9"};
    for (const char* value : values) {
        server_.serve("/e", {.size = 10, .headers = {{"Content-Encoding", value}}});
        server_.serve("/p",
                      {.size = 10, .ranges = false, .headers = {{"Content-Encoding", value}}});
        auto partial = probe(server_.url("/e"));
        ASSERT_TRUE(partial) << value << ": " << format_download_error(partial.error());
        EXPECT_TRUE(partial->accepts_ranges) << value;
        auto plain = probe(server_.url("/p"));
        ASSERT_TRUE(plain) << value << ": " << format_download_error(plain.error());
        EXPECT_TRUE(plain->body) << value;
    }
}

TEST_F(ProbeTest, RedirectToAnotherHostNamesTheFileAfterTheLastUrl) {
    LoopbackServer other;
    other.serve("/store/real-name.iso", {.size = 64, .seed = 5});
    server_.serve_redirect("/dl", other.url("/store/real-name.iso"));
    // The query on the first URL is not used; the name comes from the last URL after the redirect.
    auto result = probe(server_.url("/dl?id=7"));
    ASSERT_TRUE(result) << format_download_error(result.error());
    EXPECT_EQ(result->final_url.str(), other.url("/store/real-name.iso"));
    EXPECT_EQ(result->suggested_name, "real-name.iso");
    EXPECT_EQ(result->total, 64u);

    other.serve(
        "/store/real-name.iso",
        {.size = 64, .headers = {{"Content-Disposition", "attachment; filename=\"chosen.iso\""}}});
    result = probe(server_.url("/dl"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->suggested_name, "chosen.iso");
}

TEST_F(ProbeTest, HeaderValuesThatAreNotVisibleAsciiCountAsAbsent) {
    // The request path is percent-encoded, and the name falls back to its decoded segment because
    // the Content-Disposition value is not visible ASCII.
    server_.serve("/files/a b.zip",  // the server sees the decoded path
                  {.size = 10,
                   .etag = "W/\"weak\"",
                   .last_modified = "Mi\xC3\xA9rcoles",
                   .headers = {{"Content-Disposition", "attachment; filename=\"caf\xC3\xA9.zip\""},
                               {"Alt-Svc", "h3=\":443\"\xC3\xA9"},
                               {"Alt-Svc", "h2=\":443\", h3-29=\":443\"; ma=60"}}});
    auto result = probe(server_.url("/files/a%20b.zip"));
    ASSERT_TRUE(result) << format_download_error(result.error());
    EXPECT_EQ(result->strong_etag, std::nullopt);  // weak
    EXPECT_EQ(result->last_modified, std::nullopt);
    EXPECT_EQ(result->suggested_name, "a b.zip");
    // The first Alt-Svc value is ignored as not visible ASCII; the second's h3-29 entry alone sets
    // alt_svc_h3.
    EXPECT_TRUE(result->alt_svc_h3);  // the second Alt-Svc is enough

    server_.serve("/g", {.size = 10, .etag = "w/\"lower\"", .headers = {{"Alt-Svc", "clear"}}});
    result = probe(server_.url("/g"));
    ASSERT_TRUE(result);
    // Only an uppercase W/ marks a weak ETag, so this lowercase one is kept as strong.
    EXPECT_EQ(result->strong_etag, "w/\"lower\"");
    EXPECT_FALSE(result->alt_svc_h3);
}

TEST_F(ProbeTest, BrowserHeadersGoOnlyToTheirOrigin) {
    server_.serve("/f", {.size = 10});
    // The secret's headers are scoped to server_'s origin; `other` listens on a different port, so
    // it is a different origin and gets no Cookie.
    const store::SecretRecord secret{.scope_origin = server_.origin(),
                                     .headers = {{"Cookie", "session=1"}}};
    ASSERT_TRUE(probe(server_.url("/f"), secret));
    LoopbackServer other;
    other.serve("/f", {.size = 10});
    ASSERT_TRUE(probe(other.url("/f"), secret));
    EXPECT_EQ(server_.requests_for("/f").at(0).header("Cookie"), "session=1");
    EXPECT_EQ(other.requests_for("/f").at(0).header("Cookie"), std::nullopt);
}

TEST_F(ProbeTest, ClientFailuresAndCancellation) {
    std::stop_source stopped;
    // Stop is requested before the probe starts, so it must end as Canceled.
    stopped.request_stop();
    server_.serve("/f", {.size = 10});
    auto canceled = probe(server_.url("/f"), std::nullopt, stopped.get_token());
    ASSERT_FALSE(canceled);
    EXPECT_TRUE(canceled.error().is<DownloadError::Canceled>());

    std::string closed_url;
    {
        LoopbackServer gone;
        // The server is destroyed at the end of this scope, so its URL no longer accepts
        // connections and the probe fails in transport.
        closed_url = gone.url("/f");
    }
    auto refused = probe(closed_url);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<DownloadError::Transport>())
        << format_download_error(refused.error());
    EXPECT_EQ(free_slots(), 4u);
}

}  // namespace
}  // namespace quillo::engine
