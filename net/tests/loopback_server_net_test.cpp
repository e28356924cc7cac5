// The fault server is what every engine test stands on; these cases check that each scripted
// fault puts on the wire what its name promises.
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>

#include "net/http_client.h"
#include "test/support/loopback_server.h"

namespace quillo::net {
namespace {

using test::Fault;
using test::LoopbackServer;

struct Answer {
    int status = 0;
    HttpHeaders headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& h : headers) {
            if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) {
                return h.value;
            }
        }
        return std::nullopt;
    }
};

Answer fetch(const std::string& url, HttpHeaders headers = {}) {
    auto client = HttpClient::create({});
    EXPECT_TRUE(client.has_value());
    auto response = (*client)->send(
        HttpRequest{*Url::parse(url), [headers](const Url&) { return headers; }, std::nullopt}, {});
    EXPECT_TRUE(response.has_value());
    if (!response) {
        return {};
    }
    Answer answer{response->status(), response->headers(), {}};
    while (true) {
        auto chunk = response->next_chunk({});
        if (!chunk || chunk->empty()) {
            break;
        }
        answer.body += *chunk;
    }
    return answer;
}

std::string gunzip(const std::string& data) {
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

constexpr std::uint64_t kSize = 1000;

class FaultServer : public ::testing::Test {
  protected:
    void SetUp() override { server_.serve("/f", {.size = kSize, .seed = 6}); }
    std::string part(std::uint64_t offset, std::uint64_t length) const {
        return LoopbackServer::body(6, offset, length);
    }
    LoopbackServer server_;
};

TEST_F(FaultServer, RangesAndValidators) {
    Answer whole = fetch(server_.url("/f"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("ETag"), "\"v1\"");
    EXPECT_EQ(whole.body, part(0, kSize));

    Answer range = fetch(server_.url("/f"), {{"Range", "bytes=10-19"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.header("Content-Range"), "bytes 10-19/1000");
    EXPECT_EQ(range.body, part(10, 10));

    Answer open_ended = fetch(server_.url("/f"), {{"Range", "bytes=990-"}});
    EXPECT_EQ(open_ended.header("Content-Range"), "bytes 990-999/1000");

    Answer matching = fetch(server_.url("/f"), {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}});
    EXPECT_EQ(matching.status, 206);
    Answer stale = fetch(server_.url("/f"), {{"Range", "bytes=0-0"}, {"If-Range", "\"v0\""}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body.size(), kSize);

    Answer beyond = fetch(server_.url("/f"), {{"Range", "bytes=1000-1001"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */1000");

    EXPECT_EQ(fetch(server_.url("/missing")).status, 404);
}

TEST_F(FaultServer, ScriptedFaultsApplyOnceInOrder) {
    server_.push_fault("/f", Fault::ignore_range());
    server_.push_fault("/f", Fault::wrong_content_range(5));
    server_.push_fault("/f", Fault::extra_bytes(3));
    server_.push_fault("/f", Fault::status_code(503, "120"));
    server_.push_fault("/f", Fault::redirect("/other", 307));
    server_.push_fault("/f", Fault::gzip());
    server_.push_fault("/f", Fault::change_etag("\"v2\""));
    HttpHeaders range{{"Range", "bytes=100-199"}};

    Answer ignored = fetch(server_.url("/f"), range);
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body.size(), kSize);

    Answer moved = fetch(server_.url("/f"), range);
    EXPECT_EQ(moved.header("Content-Range"), "bytes 105-204/1000");
    EXPECT_EQ(moved.body, part(100, 100));

    Answer longer = fetch(server_.url("/f"), range);
    EXPECT_EQ(longer.header("Content-Range"), "bytes 100-199/1000");
    EXPECT_EQ(longer.body, part(100, 103));

    Answer busy = fetch(server_.url("/f"), range);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Retry-After"), "120");

    Answer redirected = fetch(server_.url("/f"), range);
    EXPECT_EQ(redirected.status, 307);
    EXPECT_EQ(redirected.header("Location"), "/other");

    Answer zipped = fetch(server_.url("/f"), range);
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
    EXPECT_EQ(gunzip(zipped.body), part(100, 100));

    Answer changed = fetch(server_.url("/f"), range);
    EXPECT_EQ(changed.header("ETag"), "\"v2\"");
    EXPECT_EQ(fetch(server_.url("/f")).header("ETag"), "\"v2\"") << "the new ETag stays";

    Answer normal = fetch(server_.url("/f"), range);
    EXPECT_EQ(normal.status, 206);

    auto log = server_.requests_for("/f");
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[3].status, 503);
    EXPECT_EQ(log[0].header("Range"), "bytes=100-199");
}

TEST_F(FaultServer, FaultForARangeStartWaitsForThatRange) {
    server_.push_fault("/f", Fault::status_code(500).for_range_start(500));
    EXPECT_EQ(fetch(server_.url("/f"), {{"Range", "bytes=0-499"}}).status, 206);
    EXPECT_EQ(fetch(server_.url("/f"), {{"Range", "bytes=500-999"}}).status, 500);
    EXPECT_EQ(fetch(server_.url("/f"), {{"Range", "bytes=500-999"}}).status, 206);
}

}  // namespace
}  // namespace quillo::net
