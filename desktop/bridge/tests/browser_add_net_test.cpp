// Captured downloads against a loopback server: the probe before the add, with the real
// engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/add.h"
#include "desktop/bridge/tests/bridge_fixture.h"
#include "test/support/loopback_server.h"

namespace quillo::desktop::bridge::testing {
namespace {

class CaptureTest : public BridgeFixture {
  protected:
    CaptureTest() {
        real_engine_ = true;
        clock_override_ = &base::system_clock();
    }
    proto::Add captured(const std::string& path) {
        proto::Add add = add_request(server_.url(path));
        add.source = proto::AddSource::Capture;
        return add;
    }
    // The probes the server saw: requests for the first byte only.
    std::size_t probes(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : server_.requests_for(path)) {
            n += r.header("Range") == "bytes=0-0";
        }
        return n;
    }

    test::LoopbackServer server_;
};

TEST_F(CaptureTest, ALinkTheServerDoesNotHaveIsNotDownloadable) {
    open_ok();
    const proto::Response reply = handle(captured("/gone.zip"));
    EXPECT_EQ(proto::serialize_response(reply),
              R"({"v":1,"requestId":"r1","ok":false,"code":"not_downloadable",)"
              R"j("message":"file is not available on the server (HTTP 404)"})j");
    EXPECT_EQ(download_count(), 0u);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(target_names().empty());
}

TEST_F(CaptureTest, TheServersFileNameWinsAndTheBrowsersHeadersGoAlong) {
    server_.serve(
        "/dl", {.size = 2048,
                .headers = {{"Content-Disposition", "attachment; filename=\"q3 report?.pdf\""}}});
    open_ok();
    // The download itself waits, so that every request the server sees is a probe of ours.
    close_schedule();
    proto::Add add = captured("/dl");
    add.filename = "asked.pdf";
    add.cookies = "sid=9";
    add.referrer = server_.url("/page");
    const proto::Response reply = handle(add);
    ASSERT_TRUE(reply.ok) << proto::serialize_response(reply);
    EXPECT_EQ(reply.name, "q3 report_.pdf");
    EXPECT_EQ(events(), (std::vector<BridgeEvent>{Handoff{*reply.ids, "q3 report_.pdf", 1}}));
    EXPECT_EQ(target_names(), (std::vector<std::optional<std::string>>{"q3 report_.pdf"}));
    EXPECT_EQ(row(*base::Uuid::parse(reply.ids->at(0))).requested_name, "asked.pdf");
    // The probe carried the browser's headers to the link's own site.
    const auto seen = server_.requests_for("/dl");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().header("Cookie"), "sid=9");
    EXPECT_EQ(seen.front().header("Referer"), server_.url("/page"));

    // A repeat is probed again, then answered with the same download.
    const std::size_t before = probes("/dl");
    const proto::Response again = handle(add);
    EXPECT_EQ(again.ids, reply.ids);
    EXPECT_EQ(probes("/dl"), before + 1);
    EXPECT_EQ(download_count(), 1u);
}

TEST_F(CaptureTest, ABrowserContextTheManagerRefusesIsNotDownloadable) {
    server_.serve("/f.bin", {.size = 10});
    open_ok();
    proto::Add add = captured("/f.bin");
    add.cookies = "a=" + std::string(core::max_browser_header_value, 'x');
    EXPECT_EQ(proto::serialize_response(handle(add)),
              R"({"v":1,"requestId":"r1","ok":false,"code":"not_downloadable",)"
              R"("message":"invalid request: header cookie is malformed"})");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(download_count(), 0u);
}

}  // namespace
}  // namespace quillo::desktop::bridge::testing
