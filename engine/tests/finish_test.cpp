#include "engine/finish.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault_file_system.h"
#include "test/support/sandbox.h"

namespace quillo::engine {
namespace {

namespace fs = std::filesystem;

// Records every finalization notice; a hook runs inside it (to let another program take the
// name just checked) and a set failure is returned instead of success.
class RecordingSink final : public DownloadSink {
  public:
    std::expected<void, IoError> persist_plan(const DownloadPlan&) override { return {}; }
    std::expected<void, IoError> persist_progress(const std::vector<store::Segment>&) override {
        return {};
    }
    std::expected<void, IoError> persist_finalizing(const fs::path& final_path) override {
        finalizing.push_back(final_path);
        if (hook) {
            hook(final_path);
        }
        if (failure) {
            return std::unexpected(*failure);
        }
        return {};
    }

    std::vector<fs::path> finalizing;
    std::function<void(const fs::path&)> hook;
    std::optional<IoError> failure;
};

// The system's file system, except that `before_rename` runs just before each no-replace
// rename reaches it: a name can be taken after every check the mover makes.
class RacingFileSystem final : public platform::FileSystem {
  public:
    explicit RacingFileSystem(platform::FileSystem& inner) : inner_(inner) {}

    platform::IoResult<std::unique_ptr<platform::File>> create_new(const fs::path& p) override {
        return inner_.create_new(p);
    }
    platform::IoResult<std::unique_ptr<platform::File>> open_existing(const fs::path& p) override {
        return inner_.open_existing(p);
    }
    platform::IoResult<std::unique_ptr<platform::File>> open_read(const fs::path& p) override {
        return inner_.open_read(p);
    }
    platform::IoResult<void> link(const fs::path& a, const fs::path& b) override {
        return inner_.link(a, b);
    }
    platform::IoResult<void> rename_no_replace(const fs::path& a, const fs::path& b) override {
        if (before_rename) {
            before_rename(b);
        }
        return inner_.rename_no_replace(a, b);
    }
    platform::IoResult<void> remove(const fs::path& p) override { return inner_.remove(p); }
    platform::IoResult<void> sync_folder(const fs::path& p) override {
        return inner_.sync_folder(p);
    }
    bool exists(const fs::path& p) override { return inner_.exists(p); }
    bool is_directory(const fs::path& p) override { return inner_.is_directory(p); }
    platform::IoResult<void> set_xattr(const fs::path& p, const std::string& n,
                                       std::string_view v) override {
        return inner_.set_xattr(p, n, v);
    }
    platform::IoResult<std::string> get_xattr(const fs::path& p, const std::string& n) override {
        return inner_.get_xattr(p, n);
    }

    std::function<void(const fs::path&)> before_rename;

  private:
    platform::FileSystem& inner_;
};

net::Url url(std::string_view text) {
    auto parsed = net::Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
}

TEST(HashFile, DigestAndLength) {
    test::Sandbox box;
    struct Case {
        std::string contents;
        std::string sha256;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Two full buffers and one byte more.
        {std::string(2 * hash_buffer_size + 1, 'a'),
         "16a429a1e5162fcf59e3079724763e9afafcef1e2c7f862571e9267b3d959113"},
    };
    for (const Case& c : cases) {
        const fs::path path = box.write_file("f", c.contents);
        auto digest = hash_file(path);
        ASSERT_TRUE(digest) << digest.error().message;
        EXPECT_EQ(*digest, (FileDigest{c.contents.size(), c.sha256}));
    }
}

TEST(HashFile, MissingFileAndReadErrorsAreReported) {
    test::Sandbox box;
    EXPECT_FALSE(hash_file(box / "missing"));

    const fs::path path = box.write_file("f", std::string(3 * hash_buffer_size, 'x'));
    platform::FaultFileSystem faults;
    faults.arm(platform::FaultOp::Read, {.nth = 2, .errnum = EIO});
    auto digest = hash_file(path, faults);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message, base::os_error_text(EIO));
}

class MoveToFreeName : public ::testing::Test {
  protected:
    fs::path partial() { return box_.write_file("dl/report.pdf.1.quillo-part", "payload"); }
    fs::path folder() { return box_ / "dl"; }

    test::Sandbox box_;
    RecordingSink sink_;
};

TEST_F(MoveToFreeName, TakenNamesAreNumbered) {
    const fs::path from = partial();
    auto moved = move_to_free_name(from, folder(), "report.pdf", sink_);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, folder() / "report.pdf");

    const fs::path second = partial();
    moved = move_to_free_name(second, folder(), "report.pdf", sink_);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, folder() / "report (1).pdf");

    box_.write_file("dl/report (2).pdf", "someone else's");
    const fs::path third = partial();
    moved = move_to_free_name(third, folder(), "report.pdf", sink_);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, folder() / "report (3).pdf");

    EXPECT_FALSE(fs::exists(third));
    EXPECT_EQ(box_.read_file("dl/report (3).pdf"), "payload");
    EXPECT_EQ(box_.read_file("dl/report (2).pdf"), "someone else's");
    // Taken names are skipped before the sink hears of them.
    EXPECT_EQ(sink_.finalizing,
              (std::vector<fs::path>{folder() / "report.pdf", folder() / "report (1).pdf",
                                     folder() / "report (3).pdf"}));
}

TEST_F(MoveToFreeName, EveryNameTakenFails) {
    box_.write_file("dl/a.bin", "");
    for (std::uint32_t n = 1; n < max_name_candidates; ++n) {
        std::ofstream(folder() / ("a (" + std::to_string(n) + ").bin"));
    }
    const fs::path from = partial();
    auto moved = move_to_free_name(from, folder(), "a.bin", sink_);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "no free file name");
    EXPECT_TRUE(sink_.finalizing.empty());
    EXPECT_EQ(box_.read_file("dl/report.pdf.1.quillo-part"), "payload");
}

TEST_F(MoveToFreeName, NameTakenAfterTheCheckIsNeverReplaced) {
    // Another program creates the file between the existence check and the link.
    sink_.hook = [&](const fs::path& candidate) {
        if (candidate.filename() == "report.pdf") {
            std::ofstream(candidate) << "arrived meanwhile";
        }
    };
    const fs::path from = partial();
    auto moved = move_to_free_name(from, folder(), "report.pdf", sink_);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, folder() / "report (1).pdf");
    EXPECT_EQ(box_.read_file("dl/report.pdf"), "arrived meanwhile");
    EXPECT_EQ(box_.read_file("dl/report (1).pdf"), "payload");
    EXPECT_EQ(sink_.finalizing.size(), 2u);
}

TEST_F(MoveToFreeName, WithoutHardLinksTheFileIsRenamedWithoutReplacing) {
    platform::FaultFileSystem faults;
    faults.arm(platform::FaultOp::Link, {.errnum = EPERM, .repeat = true});
    RacingFileSystem racing(faults);
    // The name is taken after the last check, just before the rename.
    racing.before_rename = [&](const fs::path& to) {
        if (to.filename() == "report.pdf") {
            std::ofstream(to) << "arrived meanwhile";
        }
    };
    const fs::path from = partial();
    auto moved = move_to_free_name(from, folder(), "report.pdf", sink_, racing);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, folder() / "report (1).pdf");
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(box_.read_file("dl/report.pdf"), "arrived meanwhile");
    EXPECT_EQ(box_.read_file("dl/report (1).pdf"), "payload");
    EXPECT_EQ(faults.calls(platform::FaultOp::Rename), 2u);
}

// The final name is durable before it is returned, whichever way the file got it; a folder
// that cannot be synced fails the finish with the file already under its final name.
TEST_F(MoveToFreeName, TheFolderIsSyncedAfterTheMove) {
    struct Case {
        const char* name;
        bool hard_links;
    };
    for (const Case c : {Case{"link", true}, Case{"rename", false}}) {
        platform::FaultFileSystem faults;
        if (!c.hard_links) {
            faults.arm(platform::FaultOp::Link, {.errnum = EPERM, .repeat = true});
        }
        const fs::path from = partial();
        auto moved = move_to_free_name(from, folder(), std::string(c.name) + ".pdf", sink_, faults);
        ASSERT_TRUE(moved) << c.name << ": " << moved.error().message;
        EXPECT_EQ(faults.calls(platform::FaultOp::SyncFolder), 1u) << c.name;

        const fs::path again = partial();
        faults.arm(platform::FaultOp::SyncFolder, {.errnum = EIO});
        auto unsynced =
            move_to_free_name(again, folder(), std::string(c.name) + "-2.pdf", sink_, faults);
        ASSERT_FALSE(unsynced) << c.name;
        EXPECT_EQ(unsynced.error().message,
                  "cannot sync the download folder: " + base::os_error_text(EIO));
        EXPECT_FALSE(fs::exists(again)) << c.name;
        EXPECT_EQ(box_.read_file("dl/" + std::string(c.name) + "-2.pdf"), "payload") << c.name;
    }
}

// Without hard links and without a rename that refuses to replace, no name is safe to take:
// the finish tries one and asks for another folder, and the partial file stays.
TEST_F(MoveToFreeName, AFileSystemThatCanReplaceOnlyIsRefused) {
    platform::FaultFileSystem faults;
    faults.arm(platform::FaultOp::Link, {.errnum = EPERM, .repeat = true});
    faults.arm(platform::FaultOp::Rename, {.errnum = EOPNOTSUPP, .repeat = true});
    const fs::path from = partial();
    auto moved = move_to_free_name(from, folder(), "report.pdf", sink_, faults);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message,
              "the file system of this folder cannot take the finished file safely (" +
                  base::os_error_text(EOPNOTSUPP) + "); choose another download folder");
    EXPECT_EQ(faults.calls(platform::FaultOp::Rename), 1u);
    EXPECT_EQ(sink_.finalizing, std::vector<fs::path>{folder() / "report.pdf"});
    EXPECT_EQ(box_.read_file("dl/report.pdf.1.quillo-part"), "payload");
    EXPECT_FALSE(fs::exists(folder() / "report.pdf"));
}

TEST_F(MoveToFreeName, FailuresEndTheMove) {
    const fs::path from = partial();
    {
        sink_.failure = IoError{"database is locked"};
        auto moved = move_to_free_name(from, folder(), "report.pdf", sink_);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().message, "database is locked");
        EXPECT_TRUE(fs::exists(from));
        EXPECT_FALSE(fs::exists(folder() / "report.pdf"));
        sink_.failure.reset();
    }
    {
        platform::FaultFileSystem faults;
        faults.arm(platform::FaultOp::Link, {.errnum = EPERM});
        faults.arm(platform::FaultOp::Rename, {.errnum = EIO});
        auto moved = move_to_free_name(from, folder(), "report.pdf", sink_, faults);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().message, base::os_error_text(EIO));
        EXPECT_TRUE(fs::exists(from));
    }
    {
        // The link made the final file; the partial name could not be removed.
        platform::FaultFileSystem faults;
        faults.arm(platform::FaultOp::Remove, {.errnum = EACCES});
        auto moved = move_to_free_name(from, folder(), "report.pdf", sink_, faults);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().message, base::os_error_text(EACCES));
        EXPECT_EQ(box_.read_file("dl/report.pdf"), "payload");
    }
}

TEST(ZoneIdentifier, OriginWithoutCredentialsQueryOrFragment) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://user:secret@example.com/a/b.zip?token=1#part", "https://example.com/a/b.zip"},
        {"http://example.com:8080/x", "http://example.com:8080/x"},
        {"https://example.com/?q", "https://example.com/"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(origin_url_text(url(input)), expected) << input;
    }
}

TEST(ZoneIdentifier, WrittenAsAttributeAndFailuresIgnored) {
    test::Sandbox box;
    const fs::path file = box.write_file("f.zip", "x");
    platform::FileSystem& system = platform::system_file_system();
    const net::Url source = url("https://u:p@example.com/f.zip?sig=abc");

    if (system.set_xattr(file, "user.probe", "1")) {
        write_zone_identifier(file, source);
        auto value = system.get_xattr(file, std::string(origin_url_attribute));
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, "https://example.com/f.zip");
    }

    // A folder whose file system keeps no user attributes.
    platform::FaultFileSystem faults;
    faults.arm(platform::FaultOp::SetXattr, {.errnum = EOPNOTSUPP, .repeat = true});
    write_zone_identifier(file, source, faults);
    EXPECT_EQ(faults.calls(platform::FaultOp::SetXattr), 1u);
    write_zone_identifier(box / "missing", source);  // no file: still nothing thrown or failed
}

}  // namespace
}  // namespace quillo::engine
