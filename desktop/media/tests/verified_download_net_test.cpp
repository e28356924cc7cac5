/*
 * Tests download_verified_tool and fetch_checksum_list against a local HTTP server. The tests
 * cover progress sampling on a fake clock, where the downloaded file lands and which attributes it
 * carries, the failure texts, and how a checksum list is read. Each test builds an install engine,
 * optionally with a fake clock whose sleepers show when the download is waiting to take a sample.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "desktop/media/tests/sha256_text.h"
#include "desktop/media/verified_download.h"
#include "engine/finish.h"
#include "test/support/loopback_server.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::sha256_hex;

// Builds an engine with the default configuration; a failure is reported as a test failure before
// the dereference.
std::shared_ptr<const engine::Engine> install_engine() {
    auto built = engine::create_engine(engine::EngineConfig{});
    EXPECT_TRUE(built);
    return std::make_shared<const engine::Engine>(std::move(*built));
}

class Samples {
  public:
    // The callback runs on the download's thread, so samples are kept behind a mutex and read back
    // as a copy.
    ProgressCallback callback() {
        return [this](const InstallProgress& p) {
            std::lock_guard lock(mutex_);
            samples_.push_back(p);
        };
    }
    std::vector<InstallProgress> taken() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::size_t count() const { return taken().size(); }

  private:
    mutable std::mutex mutex_;
    std::vector<InstallProgress> samples_;
};

// Whether the sandbox's file system keeps user attributes at all (tmpfs may not).
bool keeps_user_attributes(const fs::path& file) {
    // Probes by setting an attribute on a file. A failure is taken to mean the file system cannot
    // hold one, and the attribute check is then skipped.
    return ::setxattr(file.c_str(), "user.quillo.test", "1", 1, 0) == 0;
}

// Samples come from the caller's own clock: none before 300 ms, one at 300 ms, then one per
// 300 ms; the size stays unknown while the server has not given one.
TEST(DownloadVerifiedTool, SamplesEvery300MillisecondsOfItsClock) {
    test::Sandbox box;
    test::LoopbackServer server;
    constexpr std::uint64_t size = 1 << 20;
    constexpr std::uint64_t before_stall = 64 * 1024;
    // A 1 MiB body without ranges or a known length, which stalls after its first 64 KiB.
    server.serve("/tool", {.size = size, .seed = 3, .ranges = false, .known_length = false});
    server.push_fault("/tool", test::Fault::stall_after(before_stall));
    base::FakeClock clock;
    Samples samples;
    const InstallEngine install{install_engine(), &clock};
    const std::string digest = sha256_hex(test::LoopbackServer::body(3, 0, size));

    std::atomic<bool> ended{false};
    std::expected<fs::path, std::string> result = std::unexpected(std::string("not run"));
    std::jthread caller([&] {
        result = download_verified_tool(install, server.url("/tool"), box / "step", digest,
                                        "yt-dlp", samples.callback());
        ended = true;
    });
    // The server has stalled and the download is waiting on the fake clock, so samples now come
    // only from advancing the clock.
    ASSERT_TRUE(
        test::wait_for([&] { return server.stalled_count() == 1 && clock.sleepers() > 0; }));
    // 299 ms gives no sample; the one more millisecond reaches 300 ms and gives exactly one.
    clock.advance(299ms);
    clock.advance(1ms);
    ASSERT_TRUE(test::wait_for([&] { return samples.count() == 1; }));
    const InstallProgress first = samples.taken()[0];
    EXPECT_EQ(first.stage, "yt-dlp");
    EXPECT_LE(first.received, before_stall);
    EXPECT_EQ(first.total, std::nullopt);
    EXPECT_EQ(first.message, std::nullopt);
    // The counter catches up with what the server sent, one sample per 300 ms. The bytes
    // arrive in real time, so a loaded machine may need many periods: the budget is real time.
    const auto budget = std::chrono::steady_clock::now() + 20s;
    // Each pass advances one period and expects exactly one more sample, until the count reaches
    // the 64 KiB sent before the stall. The short sleep lets more bytes arrive between samples.
    for (std::size_t n = 2; samples.taken().back().received < before_stall; ++n) {
        ASSERT_LT(std::chrono::steady_clock::now(), budget);
        std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() > 0; }));
        clock.advance(300ms);
        ASSERT_TRUE(test::wait_for([&] { return samples.count() == n; }));
    }
    EXPECT_EQ(samples.taken().back().received, before_stall);

    // The dropped stream is retried by the engine and the file arrives whole.
    server.release_stalls();
    ASSERT_TRUE(test::wait_for([&] { return ended.load(); }, 30s));
    caller.join();
    ASSERT_TRUE(result) << result.error();
    // The file lands in the step folder that was passed in, and its bytes match the full body.
    EXPECT_EQ(result->parent_path(), box / "step");
    EXPECT_EQ(box.read_file("step/" + result->filename().string()),
              test::LoopbackServer::body(3, 0, size));
}

TEST(DownloadVerifiedTool, ArrivesWithoutTheMarkOfTheWeb) {
    test::Sandbox box;
    test::LoopbackServer server;
    server.serve("/yt-dlp_linux", {.content = "#!/bin/sh\necho tool\n"});
    base::FakeClock clock;
    Samples samples;
    const InstallEngine install{install_engine(), &clock};
    auto path =
        download_verified_tool(install, server.url("/yt-dlp_linux"), box / "a/step",
                               sha256_hex("#!/bin/sh\necho tool\n"), "yt-dlp", samples.callback());
    ASSERT_TRUE(path) << path.error();
    // The nested folder is created, and the file is named after the last part of the link.
    EXPECT_EQ(*path, box / "a/step/yt-dlp_linux");
    // Quicker than one period of the clock: no sample at all.
    EXPECT_EQ(samples.count(), 0u);
    if (keeps_user_attributes(box.write_file("probe", ""))) {
        char value[256];
        const ssize_t got = ::getxattr(
            path->c_str(), std::string(engine::origin_url_attribute).c_str(), value, sizeof value);
        // errno is saved at once, before the checks below can change it.
        const int error = errno;
        // The origin link attribute is absent, so reading it fails with ENODATA.
        EXPECT_LT(got, 0);
        EXPECT_EQ(error, ENODATA);
    }
}

TEST(DownloadVerifiedTool, FailureTexts) {
    test::Sandbox box;
    test::LoopbackServer server;
    const std::string bytes = "#!/bin/sh\necho tool\n";
    server.serve("/tool", {.content = bytes});
    box.write_file("in-the-way", "");
    const InstallEngine install{install_engine()};
    struct Case {
        const char* path;
        std::string digest;
        fs::path folder;
        std::string expected;
    };
    // Each text starts with the stage name passed in, except the file system error, which keeps
    // the system's own wording. A 64-character digest that is not hex is refused. A folder placed
    // under a regular file fails with "Not a directory".
    const Case cases[] = {
        {"/tool", sha256_hex("other bytes"), box / "mismatch",
         "ffmpeg failed its safety check (checksum mismatch); try again later"},
        {"/missing", sha256_hex(bytes), box / "missing",
         "ffmpeg download failed: file is not available on the server (HTTP 404)"},
        {"/tool", std::string(64, 'z'), box / "not-hex",
         "ffmpeg download failed: expected SHA-256 is not 64 hex characters"},
        {"/tool", sha256_hex(bytes), box / "in-the-way/step", "Not a directory (os error 20)"},
    };
    for (const Case& c : cases) {
        const auto result = download_verified_tool(install, server.url(c.path), c.folder, c.digest,
                                                   "ffmpeg", [](const InstallProgress&) {});
        EXPECT_EQ(result, std::unexpected(c.expected)) << c.path;
    }
    // A file that fails its check stays behind as a partial file, for the next installation
    // to delete.
    EXPECT_FALSE(fs::is_empty(box / "mismatch"));
}

TEST(FetchChecksumList, TextOrFailure) {
    test::Sandbox box;
    test::LoopbackServer server;
    const std::string list = std::string(64, 'a') + "  yt-dlp_linux\n";
    server.serve("/SHA2-256SUMS", {.content = list});
    server.serve("/latin1", {.content = "caf\xE9\n"});
    const InstallEngine install{install_engine()};

    // The list is returned as text and is also saved in the folder under the last part of the
    // link.
    EXPECT_EQ(fetch_checksum_list(install, server.url("/SHA2-256SUMS"), box / "sums1"), list);
    EXPECT_EQ(box.read_file("sums1/SHA2-256SUMS"), list);
    EXPECT_EQ(fetch_checksum_list(install, server.url("/none"), box / "sums2"),
              std::unexpected(std::string(
                  "could not reach the download server: file is not available on the server "
                  "(HTTP 404)")));
    // A byte that is not valid UTF-8 makes the list refused.
    EXPECT_EQ(fetch_checksum_list(install, server.url("/latin1"), box / "sums3"),
              std::unexpected(std::string("the checksum list is not valid UTF-8 text")));
}

}  // namespace
}  // namespace quillo::desktop::media
