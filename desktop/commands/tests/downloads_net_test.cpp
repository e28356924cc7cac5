// The download commands with the real engine against a loopback server: what the page sends
// and reads while a download really runs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

#include "core/queue.h"
#include "desktop/commands/tests/command_fixture.h"
#include "engine/sha256.h"
#include "test/support/loopback_server.h"

namespace quillo::desktop::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DownloadsNet : public testing::CommandFixture {
  protected:
    // Runs the real engine on the system clock; both are fixture settings, set here before any
    // manager is opened.
    DownloadsNet() {
        real_engine_ = true;
        clock_override_ = &base::system_clock();
    }

    // Opens the manager and starts its queue, so added downloads begin without further calls.
    core::DownloadManager& open_fast() {
        core::ManagerConfig config;
        // Checkpoints often, so that a pause has durable progress to show and resume from.
        config.engine_config.checkpoint_interval = 50ms;
        config.engine_config.checkpoint_bytes = 64 * 1024;
        core::DownloadManager& m = open_commands(config);
        core::start_queue(m);
        return m;
    }

    Json view_of(const std::string& id) {
        return value(call("get_details", {{"id", id}}));
    }

    // Hex SHA-256 of the bytes, or an empty string if it cannot be computed, which no stored
    // digest will equal.
    static std::string sha256_of(const std::string& bytes) {
        engine::Sha256 digest;
        EXPECT_TRUE(digest.update(std::as_bytes(std::span(bytes.data(), bytes.size()))));
        return digest.final_hex().value_or("");
    }

    test::LoopbackServer server_;
};

TEST_F(DownloadsNet, AddedLinkIsSortedDownloadedCheckedListedAndRemoved) {
    constexpr std::uint64_t size = 300'000;
    // 300,000 bytes generated from seed 11; body rebuilds the same bytes for the digest and for
    // the file check.
    server_.serve("/pub/archive.zip", {.size = size, .seed = 11});
    open_fast();
    const std::string body = test::LoopbackServer::body(11, 0, size);
    std::string digest = sha256_of(body);
    // The request sends the digest upper-cased and padded with spaces, while the listed sha256 is
    // compared with the untouched digest. The expected digest is accepted in this form, and the
    // stored one comes back as computed.
    std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);

    const Json ids = value(call("add_downloads",
                                {{"request",
                                  {{"urls", {server_.url("/pub/archive.zip")}},
                                   {"destDir", downloads_folder().string()},
                                   {"expectedSha256", " " + digest + " "},
                                   {"priority", "normal"},
                                   {"startLater", false}}}}));
    ASSERT_EQ(ids.size(), 1u);
    const std::string id = ids[0];
    ASSERT_TRUE(test::wait_for([&] { return view_of(id)["download"]["state"] == "completed"; }));

    const Json list = value(call("list_downloads"));
    ASSERT_EQ(list.size(), 1u);
    const Json& v = list[0];
    // A .zip link sent to Downloads lands in its Compressed subfolder, which also becomes destDir.
    const fs::path final_path = downloads_folder() / "Compressed" / "archive.zip";
    EXPECT_EQ(v["name"], "archive.zip");
    EXPECT_EQ(v["host"], "127.0.0.1");
    EXPECT_EQ(v["finalPath"], final_path.string());
    EXPECT_EQ(v["destDir"], (downloads_folder() / "Compressed").string());
    // Sizes come as decimal strings, and a completed download is durable over its whole size.
    EXPECT_EQ(v["total"], std::to_string(size));
    EXPECT_EQ(v["durable"], std::to_string(size));
    EXPECT_EQ(v["sha256"], sha256_of(body));
    EXPECT_EQ(v["reason"], nullptr);
    EXPECT_EQ(sandbox_.read_file("Downloads/Compressed/archive.zip"), body);

    const Json details = view_of(id);
    EXPECT_EQ(details["download"], v);
    // After completion there is nothing to resume and no segment is listed.
    EXPECT_EQ(details["resumable"], false);
    EXPECT_EQ(details["segments"], Json::array());

    // remove_history deletes the finished file as well as the row.
    EXPECT_EQ(value(call("remove_history", {{"id", id}})), nullptr);
    EXPECT_FALSE(fs::exists(final_path));
    EXPECT_EQ(value(call("list_downloads")), Json::array());
}

TEST_F(DownloadsNet, PausedRunningDownloadShowsItsSegmentsAndResumes) {
    constexpr std::uint64_t size = 2'000'000;
    // Two million bytes under a server rate limit, so the transfer is still running when the pause
    // is sent.
    server_.serve("/slow.bin", {.size = size, .seed = 3, .rate_limit = 1'000'000});
    open_fast();
    const Json ids = value(call("add_downloads",
                                {{"request",
                                  {{"urls", {server_.url("/slow.bin")}},
                                   {"destDir", downloads_folder().string()},
                                   {"priority", "high"},
                                   {"startLater", false}}}}));
    const std::string id = ids[0];
    const base::Uuid uuid = *base::Uuid::parse(id);
    // Waits for at least 200,000 durable bytes, so the paused view has segments to show.
    ASSERT_TRUE(test::wait_for([&] { return row(uuid).durable_bytes >= 200'000; }));

    // The stop is only requested: the answer comes while the transfer still runs.
    EXPECT_EQ(value(call("pause_download", {{"id", id}})), nullptr);
    ASSERT_TRUE(wait_not_running(uuid));
    const Json paused = view_of(id);
    EXPECT_EQ(paused["download"]["state"], "paused");
    EXPECT_EQ(paused["download"]["reason"], "Paused");
    EXPECT_EQ(paused["resumable"], true);
    ASSERT_FALSE(paused["segments"].empty());
    std::uint64_t durable = 0;
    std::uint64_t previous_start = 0;
    // Segments come ordered by start, and the sum over all of them of each durable end minus its
    // start equals the download's durable total.
    for (const Json& segment : paused["segments"]) {
        const std::uint64_t start = std::stoull(segment["start"].get<std::string>());
        EXPECT_GE(start, previous_start);
        previous_start = start;
        durable += std::stoull(segment["durable"].get<std::string>()) - start;
    }
    EXPECT_EQ(std::to_string(durable), paused["download"]["durable"]);

    EXPECT_EQ(value(call("resume_download", {{"id", id}})), nullptr);
    ASSERT_TRUE(test::wait_for([&] { return view_of(id)["download"]["state"] == "completed"; }));
    // After resuming, the file in Downloads equals the generated body, with no subfolder for .bin.
    EXPECT_EQ(sandbox_.read_file("Downloads/slow.bin"), test::LoopbackServer::body(3, 0, size));
}

}  // namespace
}  // namespace quillo::desktop::commands
