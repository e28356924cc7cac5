// The file commands through the dispatch, with a recording opener in place of the desktop.

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/commands/files.h"
#include "desktop/commands/tests/service_fixture.h"

namespace quillo::desktop::commands {
namespace {

namespace fs = std::filesystem;
using Call = platform::RecordingOpener::Call;
using Action = platform::RecordingOpener::Action;

class Files : public testing::ServiceFixture {
  protected:
    void SetUp() override {
        open_services();
        fs::create_directories(folder());
    }

    fs::path folder() const { return sandbox_ / "saved here"; }

    // A download saved into folder(), in `state`; completed ones finished as `name`.
    base::Uuid download(store::DownloadState state, const std::string& name = "file.bin") {
        // The row starts as a download bound for folder(); the name only shapes its URL until
        // completion sets the final path.
        auto row = manager_->store->insert_download(
            {.url = "https://h.test/" + name, .dest_dir = folder()});
        EXPECT_TRUE(row);
        // Only a completed download gets its final path, folder() / name, recorded; every other
        // state is set with no path, so those rows never point at a file.
        if (state == store::DownloadState::Completed) {
            EXPECT_TRUE(manager_->store->complete_download(row->id, folder() / name, std::nullopt));
        } else {
            EXPECT_TRUE(manager_->store->set_state(row->id, state, std::nullopt));
        }
        return row->id;
    }

    // Writes a few bytes so the file exists where a completed download of the same name expects
    // it.
    fs::path finished_file(const std::string& name = "file.bin") {
        std::ofstream(folder() / name) << "done";
        return folder() / name;
    }

    std::string id_of(const base::Uuid& id) { return id.to_string(); }
};

// Every unfinished state is refused as not_ready, and the opener is never reached. A completed
// download whose file is absent answers missing. Once the file is there it is opened by its path,
// with the space and percent sign passed unchanged.
TEST_F(Files, OpenFileOpensOnlyACompletedDownloadsFileThatIsThere) {
    using store::DownloadState;
    for (DownloadState state :
         {DownloadState::Queued, DownloadState::Downloading, DownloadState::WaitingRetry,
          DownloadState::Paused, DownloadState::Finalizing, DownloadState::Failed,
          DownloadState::Canceled}) {
        SCOPED_TRACE(std::string(store::state_name(state)));
        // Even with a file of its name on disk.
        finished_file();
        EXPECT_EQ(error(call("open_file", {{"id", id_of(download(state))}})),
                  (CommandError{"not_ready", "the download has not finished yet"}));
    }
    // None of the refusals above reached the opener.
    EXPECT_TRUE(opener_->calls().empty());

    const base::Uuid done = download(DownloadState::Completed, "report 100%.pdf");
    EXPECT_EQ(error(call("open_file", {{"id", id_of(done)}})),
              (CommandError{"missing", "the file was moved or deleted"}));
    // A missing file is only reported; the row stays Completed rather than being marked failed.
    EXPECT_EQ(row(done).state, DownloadState::Completed);

    const fs::path file = finished_file("report 100%.pdf");
    EXPECT_EQ(value(call("open_file", {{"id", id_of(done)}})), Json());
    // A folder where the file was passes as well: the opener shows it.
    const base::Uuid replaced = download(DownloadState::Completed, "now a folder");
    fs::create_directories(folder() / "now a folder");
    EXPECT_EQ(value(call("open_file", {{"id", id_of(replaced)}})), Json());
    EXPECT_EQ(opener_->calls(), (std::vector<Call>{{Action::Open, file},
                                                   {Action::Open, folder() / "now a folder"}}));

    // When the opener fails, its own message comes back under the code open_failed.
    opener_->fail(Action::Open, "no program could open it");
    EXPECT_EQ(error(call("open_file", {{"id", id_of(done)}})),
              (CommandError{"open_failed", "no program could open it"}));
}

// Unfinished downloads, and a completed one whose file is gone, open the download's folder. Only a
// completed download whose file exists is revealed, so the file manager can select it.
TEST_F(Files, ShowInFolderSelectsTheFileElseOpensTheDownloadsFolder) {
    using store::DownloadState;
    std::vector<Call> expected;
    for (DownloadState state : {DownloadState::Queued, DownloadState::Downloading,
                                DownloadState::Paused, DownloadState::Failed,
                                DownloadState::Canceled}) {
        SCOPED_TRACE(std::string(store::state_name(state)));
        EXPECT_EQ(value(call("show_in_folder", {{"id", id_of(download(state))}})), Json());
        expected.push_back({Action::Open, folder()});
    }
    const base::Uuid done = download(DownloadState::Completed, "moved.bin");
    EXPECT_EQ(value(call("show_in_folder", {{"id", id_of(done)}})), Json());
    expected.push_back({Action::Open, folder()});
    const fs::path file = finished_file("moved.bin");
    EXPECT_EQ(value(call("show_in_folder", {{"id", id_of(done)}})), Json());
    expected.push_back({Action::Reveal, file});
    EXPECT_EQ(opener_->calls(), expected);

    // With the file present the command reveals it, so failing Reveal is what surfaces here.
    opener_->fail(Action::Reveal, "the file manager did not answer");
    EXPECT_EQ(error(call("show_in_folder", {{"id", id_of(done)}})),
              (CommandError{"open_failed", "the file manager did not answer"}));
    // Removing the folder also removes the file, so the command falls back to Open on the folder,
    // and Open has been made to fail.
    opener_->fail(Action::Open, "No such file or directory");
    fs::remove_all(folder());
    EXPECT_EQ(error(call("show_in_folder", {{"id", id_of(done)}})),
              (CommandError{"open_failed", "No such file or directory"}));
}

// Upper case, braces, no hyphens and the urn:uuid: prefix all resolve to the same download. A
// leading space is invalid input rather than an unknown id.
TEST_F(Files, IdsAreReadInEveryFormOnlyUntrimmed) {
    const base::Uuid id = download(store::DownloadState::Paused);
    std::string upper = id.to_string();
    // The cast to unsigned char keeps bytes above 0x7f out of std::toupper's undefined negative
    // range.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = id.to_string();
    std::erase(bare, '-');
    for (const std::string& form : {upper, "{" + id.to_string() + "}", bare,
                                    "urn:uuid:" + id.to_string()}) {
        SCOPED_TRACE(form);
        EXPECT_EQ(value(call("show_in_folder", {{"id", form}})), Json());
    }
    for (const char* command : {"open_file", "show_in_folder"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(error(call(command, {{"id", " " + id.to_string()}})),
                  invalid("unknown download id"));
        // The not_found message names the id in lower-case hyphenated form, whatever form was
        // sent.
        EXPECT_EQ(error(call(command, {{"id", "0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B"}})),
                  (CommandError{"not_found",
                                "no download with id 0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"}));
    }
    // With the table gone, the lookup fails in the store and is answered with the code storage
    // rather than not_found.
    exec_sql("DROP TABLE downloads");
    EXPECT_EQ(error(call("open_file", {{"id", id.to_string()}})).code, "storage");
}

// The program folder's name holds a byte that is not valid UTF-8. The answered JSON string carries
// a replaced form of it, while the opener receives the path's original bytes.
TEST_F(Files, TheExtensionFolderBesideTheProgramIsOpenedAndItsPathAnswered) {
    const fs::path odd = sandbox_ / "prog \xff dir";
    set_paths(downloads_folder(), odd);
    const Json answered = value(call("open_extension_folder"));
    EXPECT_EQ(answered, (sandbox_ / "prog \xef\xbf\xbd dir" / "extension").string());
    // The opener gets the path's own bytes, not the text.
    EXPECT_EQ(opener_->calls(), (std::vector<Call>{{Action::Open, odd / "extension"}}));

    opener_->fail(Action::Open, "No such file or directory");
    EXPECT_EQ(error(call("open_extension_folder")),
              (CommandError{"open_failed", "No such file or directory"}));
    // A failed open leaves the extension folder uncreated; the command does not make it.
    EXPECT_FALSE(fs::exists(odd / "extension"));

    // When the program's location cannot be found, its error text is answered under open_failed.
    set_paths(downloads_folder(), std::unexpected(std::string("no program file")));
    EXPECT_EQ(error(call("open_extension_folder")),
              (CommandError{"open_failed", "no program file"}));
}

}  // namespace
}  // namespace quillo::desktop::commands
