/*
 * Tests check_download_job, which turns a DownloadJob and an EngineConfig into either a checked
 * job or a DownloadError. The first test feeds jobs it must refuse and compares each error
 * exactly. The second shows how accepted input is normalized. The third shows how the worker count
 * and adaptive mode come from the job's overrides or the config. Each test uses a Sandbox
 * directory as the destination folder, since an existing folder is one of the checks.
 */
#include "engine/download.h"

#include <gtest/gtest.h>

#include <string>

#include "test/support/sandbox.h"

namespace quillo::engine {
namespace {

const std::string digest(64, 'a');

TEST(CheckDownloadJob, RefusesBadJobsBeforeAnyRequest) {
    test::Sandbox box;
    const std::filesystem::path folder = box.path();
    const std::filesystem::path file = box.write_file("not-a-folder", "x");
    struct Case {
        std::string url;
        std::optional<std::string> sha256;
        std::filesystem::path dest;
        DownloadError error;
    };
    // The scheme is matched case-insensitively, so "FILE" is reported as "file". The digest must
    // be exactly 64 hex characters, so 63, 65, a 'g' or blanks all fail. A path that names a
    // regular file is treated as a missing folder.
    const Case cases[] = {
        {"example.com/a", std::nullopt, folder,
         DownloadError::InvalidUrl{"relative URL without a base"}},
        {"http://exa mple.com/", std::nullopt, folder,
         DownloadError::InvalidUrl{"invalid domain character"}},
        {"", std::nullopt, folder, DownloadError::InvalidUrl{"relative URL without a base"}},
        {"ftp://example.com/a", std::nullopt, folder, DownloadError::UnsupportedScheme{"ftp"}},
        {"FILE:///etc/passwd", std::nullopt, folder, DownloadError::UnsupportedScheme{"file"}},
        {"http://example.com/", std::string(63, 'a'), folder, DownloadError::InvalidExpectedHash{}},
        {"http://example.com/", std::string(65, 'a'), folder, DownloadError::InvalidExpectedHash{}},
        {"http://example.com/", std::string(63, 'a') + "g", folder,
         DownloadError::InvalidExpectedHash{}},
        {"http://example.com/", "   ", folder, DownloadError::InvalidExpectedHash{}},
        {"http://example.com/", std::nullopt, file, IoError{"destination folder does not exist"}},
        {"http://example.com/", std::nullopt, box / "missing",
         IoError{"destination folder does not exist"}},
        // The scheme is checked before the digest, the digest before the folder.
        {"ftp://example.com/a", "x", box / "missing", DownloadError::UnsupportedScheme{"ftp"}},
        {"http://example.com/", "x", box / "missing", DownloadError::InvalidExpectedHash{}},
    };
    for (const Case& c : cases) {
        DownloadJob job{.url = c.url, .dest_dir = c.dest, .expected_sha256 = c.sha256};
        auto checked = check_download_job(job, EngineConfig{});
        // ASSERT ends the test at the first accepted job, so that error() is never read from a
        // success.
        ASSERT_FALSE(checked) << c.url;
        EXPECT_EQ(checked.error(), c.error) << c.url << " " << format_download_error(c.error);
    }
}

TEST(CheckDownloadJob, NormalizesWhatItAccepts) {
    test::Sandbox box;
    // Leading blanks, the non-breaking space and the trailing newline are stripped. The host is
    // lowercased and the space in the path is percent-encoded. The digest is trimmed and
    // lowercased: 32 'A' plus 32 '0' becomes 32 'a' plus 32 '0'.
    DownloadJob job{.url = " \t\u00a0https://Example.COM/a b.zip\n",
                    .dest_dir = box.path(),
                    .expected_sha256 = "  " + std::string(32, 'A') + std::string(32, '0') + " "};
    auto checked = check_download_job(job, EngineConfig{});
    ASSERT_TRUE(checked) << format_download_error(checked.error());
    EXPECT_EQ(checked->url.str(), "https://example.com/a%20b.zip");
    EXPECT_EQ(checked->expected_sha256, std::string(32, 'a') + std::string(32, '0'));
    // With the default EngineConfig and no job overrides, a job gets 16 workers in adaptive mode.
    EXPECT_EQ(checked->workers, 16u);
    EXPECT_TRUE(checked->adaptive);
}

TEST(CheckDownloadJob, WorkerCountAndMode) {
    test::Sandbox box;
    struct Case {
        std::optional<std::uint64_t> max_workers;
        std::optional<bool> adaptive;
        std::uint64_t workers;
        bool expected_adaptive;
    };
    // max_workers is clamped to 1..16, so 0 gives 1 and 1000 gives 16. An unset adaptive falls
    // back to the config default, which is true.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 16, true},
        {0, false, 1, false},
        {1, true, 1, true},
        {8, std::nullopt, 8, true},
        {16, false, 16, false},
        {1000, false, 16, false},
    };
    for (const Case& c : cases) {
        DownloadJob job{.url = "http://127.0.0.1/f",
                        .dest_dir = box.path(),
                        .max_workers = c.max_workers,
                        .adaptive = c.adaptive};
        auto checked = check_download_job(job, EngineConfig{});
        ASSERT_TRUE(checked);
        EXPECT_EQ(checked->workers, c.workers);
        EXPECT_EQ(checked->adaptive, c.expected_adaptive);
    }
    // With no job overrides, the config's max_connections (4) becomes the worker count and its
    // adaptive flag (false) is kept.
    EngineConfig fixed;
    fixed.adaptive = false;
    fixed.max_connections = 4;
    auto checked =
        check_download_job(DownloadJob{.url = "http://127.0.0.1/f", .dest_dir = box.path()}, fixed);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->workers, 4u);
    EXPECT_FALSE(checked->adaptive);
}

}  // namespace
}  // namespace quillo::engine
