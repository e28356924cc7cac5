// The native-messaging manifest and where it is written.

#include "desktop/bridge/registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "test/support/sandbox.h"

namespace quillo::desktop::bridge {
namespace {

namespace fs = std::filesystem;

// Builds the expected manifest from an already escaped path, so each case compares the whole text
// (key order, two-space indent, the two allowed origins, the closing brace with no trailing
// newline) and not just the path field.
std::string manifest_for(const std::string& escaped_path) {
    return "{\n"
           "  \"allowed_origins\": [\n"
           "    \"chrome-extension://cfdncgchpkehnkbagpiljcljieokkhoa/\",\n"
           "    \"chrome-extension://oipljjbfmpcbhkdkclilckbpadkaiohg/\"\n"
           "  ],\n"
           "  \"description\": \"Brastow Downloader download manager\",\n"
           "  \"name\": \"app.quillo.bridge\",\n"
           "  \"path\": \"" +
           escaped_path +
           "\",\n"
           "  \"type\": \"stdio\"\n"
           "}";
}

TEST(Manifest, ExactBytesWithEscapedPath) {
    const struct {
        std::string path;
        std::string escaped;
    } cases[] = {
        {"/opt/quillo/quillo-native-host", "/opt/quillo/quillo-native-host"},
        {"/a\\b\"c/quillo-native-host", "/a\\\\b\\\"c/quillo-native-host"},
        {"/t\tn\nr\rb\bf\f/x", "/t\\tn\\nr\\rb\\bf\\f/x"},
        {std::string("/c\x01\x1f\x7f/x"), "/c\\u0001\\u001f\x7f/x"},
        {"/Programme/Brastow Downloader \xc3\xa9/x", "/Programme/Brastow Downloader \xc3\xa9/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manifest_text(c.path), manifest_for(c.escaped)) << c.path;
    }
    // A lone 0xff byte cannot appear in UTF-8, so the whole path is refused with PATH_NOT_UTF8
    // instead of being escaped byte by byte.
    EXPECT_EQ(manifest_text("/bad\xff/x"), std::unexpected(std::string(PATH_NOT_UTF8)));
}

// native_host_path_beside looks only for the name quillo-native-host in the program's own folder.
TEST(NativeHostPath, SomethingBesideTheProgram) {
    test::Sandbox box;
    const fs::path program = box / "quillo-desktop";
    // The sandbox is empty here, so nothing is found.
    EXPECT_EQ(native_host_path_beside(program), std::nullopt);
    fs::create_directory(box / "quillo-native-host");  // anything counts, a folder too
    EXPECT_EQ(native_host_path_beside(program), box / "quillo-native-host");
    fs::remove(box / "quillo-native-host");
    // A link to a path that does not exist counts as absent, because the check looks at what the
    // link points to.
    fs::create_symlink(box / "gone", box / "quillo-native-host");
    EXPECT_EQ(native_host_path_beside(program), std::nullopt);  // links are followed
}

// places() keeps every location inside the sandbox; the data folder comes from a callback so a
// test can make it fail, and the host program is optional so a test can remove it.
class Integration : public ::testing::Test {
  protected:
    IntegrationPlaces places() {
        return {
            .host_program = host_,
            .app_data_folder = [this]() -> std::expected<fs::path, std::string> { return data_; },
            .config_home = box_ / "config"};
    }
    // One copy of the manifest goes under the application's data folder, and one goes under
    // config_home in each browser's folder.
    fs::path data_manifest() const { return data_ / "native-messaging" / "app.quillo.bridge.json"; }
    fs::path browser_manifest(std::string_view browser) const {
        return box_ / "config" / std::string(browser) / "app.quillo.bridge.json";
    }
    // The sandbox reads by relative path, so absolute paths are turned into relative ones first.
    std::string read(const fs::path& path) const {
        return box_.read_file(path.lexically_relative(box_.path()).string());
    }

    test::Sandbox box_;
    fs::path host_ = box_ / "app" / "quillo-native-host";
    fs::path data_ = box_ / "data" / "app.quillo.desktop";
};

// The second run must overwrite existing manifests with identical bytes and not fail because they
// are already there.
TEST_F(Integration, WritesTheSameManifestForEveryBrowserAndAgainAtEveryStart) {
    const std::string expected = *manifest_text(host_);
    for (int run = 0; run < 2; ++run) {
        const auto installed = install_browser_integration(places());
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(read(data_manifest()), expected);
        for (const std::string_view browser : BROWSER_HOST_FOLDERS) {
            EXPECT_EQ(read(browser_manifest(browser)), expected) << browser;
        }
    }
    // Browser folders that install_browser_integration creates are owner-only, 0700, whatever the
    // process umask allows.
    struct stat st {};
    ASSERT_EQ(::stat((box_ / "config" / "google-chrome").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The old content is 4096 bytes, longer than any manifest here. If the file were opened without
// truncation, its old tail would follow the new text and the comparison would fail.
TEST_F(Integration, ALongerOldManifestIsTruncated) {
    const std::string old(4096, 'x');
    box_.write_file(data_manifest().lexically_relative(box_.path()).string(), old);
    box_.write_file(
        browser_manifest(BROWSER_HOST_FOLDERS[3]).lexically_relative(box_.path()).string(), old);
    ASSERT_TRUE(install_browser_integration(places()));
    EXPECT_EQ(read(data_manifest()), *manifest_text(host_));
    EXPECT_EQ(read(browser_manifest(BROWSER_HOST_FOLDERS[3])), *manifest_text(host_));
}

TEST_F(Integration, StopsAtTheFirstFailureAndKeepsWhatWasWritten) {
    // Rebuilds the message expected for an OS failure: strerror's text, then the errno value in
    // parentheses.
    const auto os_text = [](int err) {
        return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
    };
    {
        // A missing host program is reported before anything is created on disk.
        SCOPED_TRACE("host missing: nothing is created");
        IntegrationPlaces p = places();
        p.host_program = std::nullopt;
        EXPECT_EQ(install_browser_integration(p), std::unexpected(std::string(HOST_MISSING)));
        EXPECT_FALSE(fs::exists(box_ / "data"));
        EXPECT_FALSE(fs::exists(box_ / "config"));
    }
    {
        // The callback's error text comes back unchanged, and no config folder appears, so the
        // data folder is resolved before any browser folder is touched.
        SCOPED_TRACE("no data folder");
        IntegrationPlaces p = places();
        p.app_data_folder = []() -> std::expected<fs::path, std::string> {
            return std::unexpected(std::string("no data home"));
        };
        EXPECT_EQ(install_browser_integration(p), std::unexpected(std::string("no data home")));
        EXPECT_FALSE(fs::exists(box_ / "config"));
    }
    {
        // The native-messaging folder is created before the path is escaped, so it stays behind
        // when escaping fails.
        SCOPED_TRACE("path not UTF-8: the folder is made, no manifest");
        IntegrationPlaces p = places();
        p.host_program = box_ / "bad\xff" / "quillo-native-host";
        EXPECT_EQ(install_browser_integration(p), std::unexpected(std::string(PATH_NOT_UTF8)));
        EXPECT_TRUE(fs::is_directory(data_ / "native-messaging"));
        EXPECT_FALSE(fs::exists(data_manifest()));
    }
    {
        // A regular file where a browser folder must go makes folder creation fail with ENOTDIR.
        // Browsers are handled in BROWSER_HOST_FOLDERS order, so the first one's manifest exists
        // and none of the folders after the failing one are made.
        SCOPED_TRACE("Edge's folder cannot be made: Chrome written, the later ones not");
        box_.write_file("config/microsoft-edge", "a file in the way");
        EXPECT_EQ(install_browser_integration(places()), std::unexpected(os_text(ENOTDIR)));
        EXPECT_TRUE(fs::exists(data_manifest()));
        EXPECT_TRUE(fs::exists(browser_manifest(BROWSER_HOST_FOLDERS[0])));
        EXPECT_FALSE(fs::exists(box_ / "config" / "BraveSoftware"));
        EXPECT_FALSE(fs::exists(box_ / "config" / "chromium"));
    }
    {
        // A directory in place of the data manifest makes opening it for writing fail with EISDIR,
        // and that error is returned.
        SCOPED_TRACE("the manifest file cannot be written");
        fs::remove(data_manifest());
        fs::create_directory(data_manifest());
        EXPECT_EQ(install_browser_integration(places()), std::unexpected(os_text(EISDIR)));
    }
}

}  // namespace
}  // namespace quillo::desktop::bridge
