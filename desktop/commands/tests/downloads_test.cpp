// The download commands through the dispatch, against a real manager over a store in a
// sandbox; the engine is the scripted stand-in, so "running" means a task the test holds.

#include "desktop/commands/downloads.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/queue.h"
#include "core/settings.h"
#include "desktop/commands/tests/command_fixture.h"
#include "platform/fault_file_system.h"

namespace quillo::desktop::commands {
namespace {

namespace fs = std::filesystem;
using store::DownloadState;

class Downloads : public testing::CommandFixture {
  protected:
    CommandError error(const CommandAnswer& answer) {
        const auto* e = std::get_if<CommandError>(&answer);
        EXPECT_NE(e, nullptr) << describe(answer);
        return e ? *e : CommandError{};
    }

    // The Add dialog's request for `urls` into the sandbox's Downloads folder.
    Json request(Json urls, Json changes = Json::object()) {
        Json r = {{"urls", std::move(urls)},
                  {"destDir", downloads_folder().string()},
                  {"filename", nullptr},
                  {"expectedSha256", nullptr},
                  {"priority", "normal"},
                  {"rateLimit", nullptr},
                  {"startLater", false}};
        for (auto& [key, v] : changes.items()) {
            r[key] = v;
        }
        return {{"request", r}};
    }

    std::vector<store::DownloadRecord> rows() {
        auto listed = manager_->store->list_download_rows();
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<store::DownloadRecord>{};
    }
};

// ---- list_downloads and get_details ----------------------------------------------------------

TEST_F(Downloads, ListIsNewestFirstThenByIdWithEveryState) {
    open_commands();
    EXPECT_EQ(value(call("list_downloads")), Json::array());

    clock_.set_unix_ms(1000);
    std::vector<base::Uuid> same_time = {add("https://h.test/1"), add("https://h.test/2"),
                                         add("https://h.test/3")};
    clock_.set_unix_ms(2000);
    const base::Uuid newest = add("https://h.test/new");
    ASSERT_TRUE(manager_->store->set_state(newest, DownloadState::Failed, "server answered 500"));
    std::sort(same_time.begin(), same_time.end(),
              [](const auto& a, const auto& b) { return a.to_string() < b.to_string(); });

    const Json list = value(call("list_downloads"));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["id"], newest.to_string());
    EXPECT_EQ(list[0]["state"], "failed");
    EXPECT_EQ(list[0]["reason"], "server answered 500");
    for (std::size_t i = 0; i < same_time.size(); ++i) {
        EXPECT_EQ(list[i + 1]["id"], same_time[i].to_string());
    }
    // Each entry is the full view.
    EXPECT_EQ(list[1].size(), 16u);
}

TEST_F(Downloads, ListCarriesSizesAboveTwoToThe53Exactly) {
    open_commands();
    const base::Uuid id = add("https://h.test/huge.img");
    exec_sql("UPDATE downloads SET total_bytes = 9007199254740993, durable_bytes = "
             "9223372036854775807 WHERE id = '" + id.to_string() + "'");
    const Json list = value(call("list_downloads"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["total"], "9007199254740993");
    EXPECT_EQ(list[0]["durable"], "9223372036854775807");
}

TEST_F(Downloads, OneUnreadableRowFailsTheWholeList) {
    open_commands();
    add("https://h.test/good");
    const base::Uuid bad = add("https://h.test/bad");
    exec_sql("UPDATE downloads SET state = 'exploded' WHERE id = '" + bad.to_string() + "'");
    EXPECT_EQ(error(call("list_downloads")),
              (CommandError{"storage", "unknown job state 'exploded'"}));
}

TEST_F(Downloads, DetailsAcceptEveryIdFormAndNameMissingOnesInLowerCase) {
    open_commands();
    const base::Uuid id = add("https://h.test/pub/report.pdf");
    std::string upper = id.to_string();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string bare = id.to_string();
    std::erase(bare, '-');

    const Json expected = value(call("get_details", {{"id", id.to_string()}}));
    EXPECT_EQ(expected["download"]["name"], "report.pdf");
    EXPECT_EQ(expected["resumable"], false);
    EXPECT_EQ(expected["segments"], Json::array());
    for (const std::string& form :
         {upper, "{" + id.to_string() + "}", bare, "urn:uuid:" + id.to_string()}) {
        SCOPED_TRACE(form);
        EXPECT_EQ(value(call("get_details", {{"id", form}})), expected);
    }
    for (const std::string& bad : {std::string(), " " + id.to_string(), id.to_string().substr(1)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(error(call("get_details", {{"id", bad}})),
                  (CommandError{"invalid", "unknown download id"}));
    }

    const std::string missing = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    EXPECT_EQ(error(call("get_details", {{"id", missing}})),
              (CommandError{"not_found", "no download with id aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}));

    // A removed download is not found from then on.
    ASSERT_TRUE(value(call("remove_history", {{"id", id.to_string()}})).is_null());
    EXPECT_EQ(error(call("get_details", {{"id", id.to_string()}})).code, "not_found");
}

TEST_F(Downloads, DetailsOfAPausedDownloadWithAUsablePlan) {
    open_commands();
    const base::Uuid id = add("https://h.test/f.bin");
    ASSERT_TRUE(manager_->store->save_plan(
        id, {.name = "f.bin",
             .final_url = "https://h.test/f.bin",
             .partial_path = downloads_folder() / "f.bin.x.quillo-part",
             .total_bytes = 300,
             .strong_etag = "\"v1\"",
             .segments = {{200, 300, 210}, {0, 100, 100}, {100, 200, 150}}}));
    ASSERT_TRUE(manager_->store->set_state(id, DownloadState::Paused, "Paused"));
    const Json details = value(call("get_details", {{"id", id.to_string()}}));
    EXPECT_EQ(details["resumable"], true);
    EXPECT_EQ(details["download"]["durable"], "160");
    EXPECT_EQ(details["download"]["total"], "300");
    EXPECT_EQ(details["segments"].dump(),
              R"([{"start":"0","end":"100","durable":"100"},{"start":"100","end":"200",)"
              R"("durable":"150"},{"start":"200","end":"300","durable":"210"}])");
}

// ---- add_downloads -------------------------------------------------------------------------

TEST_F(Downloads, AddRefusesInTheOrderLinksFolderDigestPriorityLimit) {
    open_commands();
    close_schedule();
    const std::string gone = (sandbox_ / "gone").string();
    const std::string file = sandbox_.write_file("a-file", "x").string();
    Json thousand_and_one = Json::array();
    for (int i = 0; i < 1001; ++i) {
        thousand_and_one.push_back(i == 5 ? "ftp://bad" : "https://h.test/" + std::to_string(i));
    }
    Json thousand = Json::array();
    for (int i = 0; i < 1000; ++i) {
        thousand.push_back("https://h.test/" + std::to_string(i));
        thousand.push_back("  ");
    }
    const std::string longest = "https://h.test/" + std::string(8192 - 15, 'a');
    ASSERT_EQ(longest.size(), 8192u);

    struct Case {
        std::string name;
        Json args;
        CommandError error;
    };
    const std::string bad_digest = std::string(63, 'a');
    const Case cases[] = {
        {"only blanks", request({"", "  ", "\t\n", "\u3000"}),
         {"invalid", "enter at least one link"}},
        {"no links", request(Json::array()), {"invalid", "enter at least one link"}},
        {"1001 links, before any is looked at", request(thousand_and_one),
         {"invalid", "at most 1000 links at once"}},
        {"1000 links pass the count", request(thousand, {{"destDir", gone}}),
         {"invalid", "choose an existing folder to save into"}},
        {"8192 bytes pass the length", request({longest}, {{"destDir", gone}}),
         {"invalid", "choose an existing folder to save into"}},
        {"8193 bytes", request({longest + "a"}), {"invalid", "a link is too long"}},
        {"no scheme", request({"  h.test/file.zip "}),
         {"invalid", "not a valid link: h.test/file.zip"}},
        {"ftp", request({"ftp://h.test/f"}),
         {"unsupported", "only http and https links are supported: ftp://h.test/f"}},
        {"fault in the second link", request({"https://h.test/ok", "https://"}),
         {"invalid", "not a valid link: https://"}},
        {"links before the folder", request({"nope"}, {{"destDir", gone}}),
         {"invalid", "not a valid link: nope"}},
        {"relative folder", request({"https://h.test/f"}, {{"destDir", "Downloads"}}),
         {"invalid", "choose an existing folder to save into"}},
        {"drive-relative folder", request({"https://h.test/f"}, {{"destDir", "C:folder"}}),
         {"invalid", "choose an existing folder to save into"}},
        {"a file", request({"https://h.test/f"}, {{"destDir", file}}),
         {"invalid", "choose an existing folder to save into"}},
        {"a NUL after an existing folder",
         request({"https://h.test/f"},
                 {{"destDir", downloads_folder().string() + std::string("\0/gone", 6)}}),
         {"invalid", "choose an existing folder to save into"}},
        {"folder before the digest",
         request({"https://h.test/f"}, {{"destDir", gone}, {"expectedSha256", bad_digest}}),
         {"invalid", "choose an existing folder to save into"}},
        {"63 digits", request({"https://h.test/f"}, {{"expectedSha256", bad_digest}}),
         {"invalid", "SHA-256 must be 64 hexadecimal characters"}},
        {"65 digits", request({"https://h.test/f"}, {{"expectedSha256", std::string(65, 'a')}}),
         {"invalid", "SHA-256 must be 64 hexadecimal characters"}},
        {"not hexadecimal",
         request({"https://h.test/f"}, {{"expectedSha256", std::string(63, 'a') + "g"}}),
         {"invalid", "SHA-256 must be 64 hexadecimal characters"}},
        {"digest checked with several links",
         request({"https://h.test/1", "https://h.test/2"}, {{"expectedSha256", "xyz"}}),
         {"invalid", "SHA-256 must be 64 hexadecimal characters"}},
        {"digest before priority",
         request({"https://h.test/f"}, {{"expectedSha256", "xyz"}, {"priority", "High"}}),
         {"invalid", "SHA-256 must be 64 hexadecimal characters"}},
        {"priority", request({"https://h.test/f"}, {{"priority", "urgent"}, {"rateLimit", "-1"}}),
         {"invalid", "priority must be low, normal or high"}},
        {"limit", request({"https://h.test/f"}, {{"rateLimit", "1.5"}}),
         {"invalid", "limit must be a whole number of bytes per second"}},
        {"limit of 2^63 refused by the store",
         request({"https://h.test/1", "https://h.test/2"}, {{"rateLimit", "9223372036854775808"}}),
         {"storage", "stored value out of range: byte count"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error(call("add_downloads", c.args)), c.error);
        EXPECT_TRUE(rows().empty());
    }
}

TEST_F(Downloads, AddKeepsTheLinksOrderAndTheirTextAsEntered) {
    open_commands();
    close_schedule();
    const Json ids = value(call(
        "add_downloads",
        request({" HTTP://H.test/Same.bin ", "", "https://h.test/two", "HTTP://H.test/Same.bin"},
                {{"rateLimit", "0"}, {"priority", "high"},
                 {"destDir", "  " + downloads_folder().string() + "  "}})));
    ASSERT_EQ(ids.size(), 3u);
    std::set<std::string> distinct;
    for (const auto& id : ids) {
        distinct.insert(id.get<std::string>());
        EXPECT_EQ(id.get<std::string>(), base::Uuid::parse(id.get<std::string>())->to_string());
    }
    EXPECT_EQ(distinct.size(), 3u);

    const std::string links[] = {"HTTP://H.test/Same.bin", "https://h.test/two",
                                 "HTTP://H.test/Same.bin"};
    for (std::size_t i = 0; i < 3; ++i) {
        const store::DownloadRecord r = row(*base::Uuid::parse(ids[i].get<std::string>()));
        EXPECT_EQ(r.url, links[i]);
        EXPECT_EQ(r.state, DownloadState::Queued);
        EXPECT_EQ(r.rate_limit, std::nullopt);
        EXPECT_EQ(r.priority, store::Priority::High);
        EXPECT_EQ(r.requested_name, std::nullopt);
    }
}

// The list, the details' "Link" and "Copy link" (which copies the listed link) show a link
// added with a user name and password without either.
TEST_F(Downloads, APasswordInALinkIsNeverShown) {
    open_commands();
    const Json ids = value(call(
        "add_downloads", request({"https://user:s3cret-pw@h.test/f.bin"}, {{"startLater", true}})));
    ASSERT_EQ(ids.size(), 1u);
    const Json list = value(call("list_downloads"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["url"], "https://h.test/f.bin");
    EXPECT_EQ(list[0]["host"], "h.test");
    EXPECT_EQ(list[0]["name"], "f.bin");
    const Json details = value(call("get_details", {{"id", ids[0]}}));
    EXPECT_EQ(details["download"]["url"], "https://h.test/f.bin");
    for (const std::string& text : {list.dump(), details.dump()}) {
        EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
        EXPECT_EQ(text.find("user@"), std::string::npos) << text;
    }

    // A row stored before logins were sealed away still holds its link as it was given.
    auto old = manager_->store->insert_download(
        {.url = "https://user:s3cret-pw@h.test/old.bin", .dest_dir = downloads_folder()});
    ASSERT_TRUE(old);
    const Json old_details = value(call("get_details", {{"id", old->id.to_string()}}));
    EXPECT_EQ(old_details["download"]["url"], "https://h.test/old.bin");
    for (const std::string& text : {value(call("list_downloads")).dump(), old_details.dump()}) {
        EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
    }
}

TEST_F(Downloads, AddIntoTheUsersDownloadsFolderMakesItWhenMissing) {
    open_commands();
    close_schedule();
    // The page offers the Downloads folder of a new account, which does not exist yet.
    std::filesystem::remove(downloads_folder());
    const Json ids = value(call("add_downloads", request({"https://h.test/f.bin"})));
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(row(*base::Uuid::parse(ids[0].get<std::string>())).dest_dir, downloads_folder());
    EXPECT_TRUE(std::filesystem::is_directory(downloads_folder()));

    // A folder the user chose is never made, not even as the default.
    const std::string chosen = (sandbox_ / "chosen").string();
    ASSERT_TRUE(core::set_app_setting(*manager_, "default_dir", chosen));
    EXPECT_EQ(error(call("add_downloads", request({"https://h.test/f.bin"}, {{"destDir", chosen}}))),
              (CommandError{"invalid", "choose an existing folder to save into"}));
    EXPECT_FALSE(std::filesystem::exists(chosen));
}

TEST_F(Downloads, NameAndDigestApplyOnlyToASingleLink) {
    open_commands();
    close_schedule();
    const std::string digest_upper = std::string(32, 'A') + std::string(32, 'f');
    const std::string digest = std::string(32, 'a') + std::string(32, 'f');

    Json one = value(call("add_downloads",
                          request({"https://h.test/x.bin"},
                                  {{"filename", " Report.PDF "},
                                   {"expectedSha256", "\t" + digest_upper + " "},
                                   {"rateLimit", " +2500 "},
                                   {"startLater", true}})));
    const store::DownloadRecord single = row(*base::Uuid::parse(one[0].get<std::string>()));
    EXPECT_EQ(single.requested_name, " Report.PDF ");
    EXPECT_EQ(single.expected_sha256, digest);
    EXPECT_EQ(single.rate_limit, 2500u);
    EXPECT_EQ(single.state, DownloadState::Paused);
    EXPECT_EQ(single.reason, "Not started");
    // Sorted by the requested name, which is a document.
    EXPECT_EQ(single.dest_dir, downloads_folder() / "Documents");

    Json several = value(call("add_downloads", request({"https://h.test/a.bin", "https://h.test/b.bin"},
                                                       {{"filename", "Report.pdf"},
                                                        {"expectedSha256", digest}})));
    ASSERT_EQ(several.size(), 2u);
    for (const auto& id : several) {
        const store::DownloadRecord r = row(*base::Uuid::parse(id.get<std::string>()));
        EXPECT_EQ(r.requested_name, std::nullopt);
        EXPECT_EQ(r.expected_sha256, std::nullopt);
        EXPECT_EQ(r.dest_dir, downloads_folder());
    }

    // A blank name is none: the link's name decides the folder; a blank digest is none.
    Json blank = value(call("add_downloads", request({"https://h.test/clip.mkv"},
                                                     {{"filename", "  "}, {"expectedSha256", " "}})));
    const store::DownloadRecord r = row(*base::Uuid::parse(blank[0].get<std::string>()));
    EXPECT_EQ(r.requested_name, std::nullopt);
    EXPECT_EQ(r.expected_sha256, std::nullopt);
    EXPECT_EQ(r.dest_dir, downloads_folder() / "Video");
}

TEST_F(Downloads, SortingIntoTypeFoldersOnlyInsideTheDefaultFolder) {
    open_commands();
    close_schedule();
    const fs::path other = sandbox_ / "Other";
    fs::create_directories(other);
    fs::create_directories(sandbox_ / "downloads");  // the default's name in other letter case
    const std::string d = downloads_folder().string();
    struct Case {
        std::string folder;
        fs::path expected;
    };
    const Case cases[] = {
        {d, downloads_folder() / "Music"},
        {d + "/", downloads_folder() / "Music"},
        {d + "//.", downloads_folder() / "Music"},
        {(sandbox_.path() / "." / "Downloads").string(), downloads_folder() / "Music"},
        {(sandbox_ / "downloads").string(), sandbox_ / "downloads"},
        {other.string(), other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const Json ids =
            value(call("add_downloads", request({"https://h.test/song.MP3"}, {{"destDir", c.folder}})));
        ASSERT_EQ(ids.size(), 1u);
        const fs::path stored = row(*base::Uuid::parse(ids[0].get<std::string>())).dest_dir;
        // The chosen text is kept as given; only the subfolder is added to it.
        if (c.expected == downloads_folder() / "Music") {
            EXPECT_EQ(stored, fs::path(c.folder) / "Music");
        } else {
            EXPECT_EQ(stored, c.expected);
        }
    }
    EXPECT_TRUE(fs::is_directory(downloads_folder() / "Music"));

    // Links of no known type stay in the folder; with sorting off nothing is sorted.
    Json plain = value(call("add_downloads", request({"https://h.test/data.bin", "https://h.test/"})));
    for (const auto& id : plain) {
        EXPECT_EQ(row(*base::Uuid::parse(id.get<std::string>())).dest_dir, downloads_folder());
    }
    ASSERT_TRUE(core::set_app_setting(*manager_, "sort_by_type", "0"));
    Json off = value(call("add_downloads", request({"https://h.test/a.zip"})));
    EXPECT_EQ(row(*base::Uuid::parse(off[0].get<std::string>())).dest_dir, downloads_folder());

    // The setting names the default folder once it is stored.
    ASSERT_TRUE(core::set_app_setting(*manager_, "sort_by_type", "1"));
    ASSERT_TRUE(core::set_app_setting(*manager_, "default_dir", other.string()));
    Json in_other = value(call("add_downloads", request({"https://h.test/p.png"}, {{"destDir", other.string()}})));
    EXPECT_EQ(row(*base::Uuid::parse(in_other[0].get<std::string>())).dest_dir, other / "Pictures");
    Json in_downloads = value(call("add_downloads", request({"https://h.test/p.png"})));
    EXPECT_EQ(row(*base::Uuid::parse(in_downloads[0].get<std::string>())).dest_dir,
              downloads_folder());
}

TEST_F(Downloads, WithoutADefaultFolderNothingIsSorted) {
    open_commands();
    close_schedule();
    auto context = std::make_shared<CommandContext>(*context_);
    context->paths = std::make_shared<testing::TestPaths>(std::nullopt);
    context_ = context;
    const Json ids = value(call("add_downloads", request({"https://h.test/v.mp4"})));
    EXPECT_EQ(row(*base::Uuid::parse(ids[0].get<std::string>())).dest_dir, downloads_folder());
}

TEST_F(Downloads, AStoreFailureAtTheThirdLinkKeepsTheFirstTwo) {
    open_commands();
    close_schedule();
    exec_sql(
        "CREATE TRIGGER third BEFORE INSERT ON downloads WHEN (SELECT count(*) FROM downloads) >= 2 "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    auto receiver = core::subscribe(*manager_);
    const Json five = {"https://h.test/1", "https://h.test/2", "https://h.test/3", "https://h.test/4",
                       "https://h.test/5"};
    EXPECT_EQ(error(call("add_downloads", request(five))),
              (CommandError{"storage", "database error: disk is full"}));
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    std::set<std::string> urls;
    for (const auto& r : stored) {
        urls.insert(r.url);
    }
    EXPECT_EQ(urls, (std::set<std::string>{"https://h.test/1", "https://h.test/2"}));
    // Both were announced.
    std::stop_source stopped;
    stopped.request_stop();
    int announced = 0;
    while (receiver.receive(stopped.get_token())) {
        ++announced;
    }
    EXPECT_EQ(announced, 2);
}

TEST_F(Downloads, AddedDownloadsStartUnlessAddedPaused) {
    open_commands();
    const Json ids = value(call("add_downloads", request({"https://h.test/run.bin"})));
    ASSERT_TRUE(engine_.wait_started(1));
    EXPECT_EQ(engine_.run(0).job.url, "https://h.test/run.bin");
    EXPECT_TRUE(core::is_running(*manager_, *base::Uuid::parse(ids[0].get<std::string>())));

    const Json later = value(call("add_downloads", request({"https://h.test/later.bin"},
                                                           {{"startLater", true}})));
    const store::DownloadRecord r = row(*base::Uuid::parse(later[0].get<std::string>()));
    EXPECT_EQ(r.state, DownloadState::Paused);
    EXPECT_EQ(engine_.started(), 1u);
}

// ---- control commands ----------------------------------------------------------------------

enum class Start { Running, Queued, WaitingRetry, Paused, Failed, Canceled, Completed, NoRow };

struct GridCase {
    std::string name;
    Start start;
    std::string command;
    // The reply's code; empty: null.
    std::string code;
    // The stored state after any running task has ended; none: the row is gone.
    std::optional<DownloadState> state;
    std::optional<std::string> reason;
};

void PrintTo(const GridCase& c, std::ostream* out) {
    *out << c.name;
}

class ControlGrid : public Downloads, public ::testing::WithParamInterface<GridCase> {};

TEST_P(ControlGrid, ReplyAndStateByCommand) {
    const GridCase& c = GetParam();
    core::DownloadManager& m = open_commands();
    const std::string url = "https://h.test/grid.bin";
    base::Uuid id = *base::Uuid::parse("00000000-0000-4000-8000-0000000000aa");
    const fs::path finished = sandbox_.write_file("Downloads/grid.bin", "done");
    if (c.start != Start::NoRow) {
        id = add(url);
        if (c.start == Start::Running) {
            core::pump_queue(m);
            ASSERT_TRUE(engine_.wait_started(1));
        }
    }
    close_schedule();
    switch (c.start) {
        case Start::WaitingRetry:
            ASSERT_TRUE(m.store->schedule_retry(id, 2, 1, "network error; retrying"));
            break;
        case Start::Paused:
            ASSERT_TRUE(m.store->set_state(id, DownloadState::Paused, "before"));
            break;
        case Start::Failed:
            ASSERT_TRUE(m.store->set_state(id, DownloadState::Failed, "before"));
            break;
        case Start::Canceled:
            ASSERT_TRUE(m.store->set_state(id, DownloadState::Canceled, "before"));
            break;
        case Start::Completed:
            ASSERT_TRUE(m.store->complete_download(id, finished, std::nullopt));
            break;
        default:
            break;
    }

    // The page's form of the id does not matter; messages name it in lower case.
    std::string upper = "{" + id.to_string() + "}";
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const CommandAnswer answer = call(c.command, {{"id", upper}});
    if (c.code.empty()) {
        EXPECT_EQ(value(answer), nullptr);
    } else {
        const CommandError e = error(answer);
        EXPECT_EQ(e.code, c.code);
        const std::map<std::string, std::string> messages = {
            {"not_found", "no download with id " + id.to_string()},
            {"running", "download is running; pause it first"},
            {"completed", "download is already completed"},
        };
        EXPECT_EQ(e.message, messages.at(c.code));
    }
    if (c.start == Start::Running) {
        if (!engine_.run(0).token.is_cancelled()) {
            engine_.finish(url, std::unexpected(engine::DownloadError::Canceled{}));
        }
        ASSERT_TRUE(wait_not_running(id));
    }

    auto stored = m.store->get_download(id);
    ASSERT_TRUE(stored);
    if (!c.state) {
        EXPECT_FALSE(stored->has_value());
        if (c.start == Start::Completed) {
            EXPECT_FALSE(fs::exists(finished));
        }
        return;
    }
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->state, *c.state);
    EXPECT_EQ((*stored)->reason, c.reason);
    // Restarting a completed download keeps its file.
    EXPECT_TRUE(fs::exists(finished));
}

const auto Q = DownloadState::Queued, P = DownloadState::Paused, C = DownloadState::Canceled,
           F = DownloadState::Failed, D = DownloadState::Completed;
const std::optional<std::string> before = "before", none = std::nullopt;
const std::optional<DownloadState> gone = std::nullopt;

const GridCase grid_cases[] = {
    {"PauseRunning", Start::Running, "pause_download", "", P, "Paused"},
    {"PauseQueued", Start::Queued, "pause_download", "", P, "Paused"},
    {"PauseWaitingRetry", Start::WaitingRetry, "pause_download", "", P, "Paused"},
    {"PausePaused", Start::Paused, "pause_download", "", P, before},
    {"PauseFailed", Start::Failed, "pause_download", "", F, before},
    {"PauseCanceled", Start::Canceled, "pause_download", "", C, before},
    {"PauseCompleted", Start::Completed, "pause_download", "", D, none},
    {"PauseNoRow", Start::NoRow, "pause_download", "not_found", gone, none},
    {"ResumeRunning", Start::Running, "resume_download", "", P, "Paused"},
    {"ResumeQueued", Start::Queued, "resume_download", "", Q, none},
    {"ResumeWaitingRetry", Start::WaitingRetry, "resume_download", "", Q, none},
    {"ResumePaused", Start::Paused, "resume_download", "", Q, none},
    {"ResumeFailed", Start::Failed, "resume_download", "", Q, none},
    {"ResumeCanceled", Start::Canceled, "resume_download", "", Q, none},
    {"ResumeCompleted", Start::Completed, "resume_download", "completed", D, none},
    {"ResumeNoRow", Start::NoRow, "resume_download", "not_found", gone, none},
    {"RestartRunning", Start::Running, "restart_download", "running", P, "Paused"},
    {"RestartQueued", Start::Queued, "restart_download", "", Q, none},
    {"RestartWaitingRetry", Start::WaitingRetry, "restart_download", "", Q, none},
    {"RestartPaused", Start::Paused, "restart_download", "", Q, none},
    {"RestartFailed", Start::Failed, "restart_download", "", Q, none},
    {"RestartCanceled", Start::Canceled, "restart_download", "", Q, none},
    {"RestartCompleted", Start::Completed, "restart_download", "", Q, none},
    {"RestartNoRow", Start::NoRow, "restart_download", "", gone, none},
    {"CancelRunning", Start::Running, "cancel_download", "", C, "Canceled"},
    {"CancelQueued", Start::Queued, "cancel_download", "", C, "Canceled"},
    {"CancelWaitingRetry", Start::WaitingRetry, "cancel_download", "", C, "Canceled"},
    {"CancelPaused", Start::Paused, "cancel_download", "", C, "Canceled"},
    {"CancelFailed", Start::Failed, "cancel_download", "", C, "Canceled"},
    {"CancelCanceled", Start::Canceled, "cancel_download", "", C, "Canceled"},
    {"CancelCompleted", Start::Completed, "cancel_download", "completed", D, none},
    {"CancelNoRow", Start::NoRow, "cancel_download", "not_found", gone, none},
    {"RemoveRunning", Start::Running, "remove_history", "running", P, "Paused"},
    {"RemoveQueued", Start::Queued, "remove_history", "", gone, none},
    {"RemoveWaitingRetry", Start::WaitingRetry, "remove_history", "", gone, none},
    {"RemovePaused", Start::Paused, "remove_history", "", gone, none},
    {"RemoveFailed", Start::Failed, "remove_history", "", gone, none},
    {"RemoveCanceled", Start::Canceled, "remove_history", "", gone, none},
    {"RemoveCompleted", Start::Completed, "remove_history", "", gone, none},
    {"RemoveNoRow", Start::NoRow, "remove_history", "not_found", gone, none},
};

INSTANTIATE_TEST_SUITE_P(Grid, ControlGrid, ::testing::ValuesIn(grid_cases),
                         [](const auto& info) { return info.param.name; });

TEST_F(Downloads, ResumeOfProgressThatCannotContinueAsksForARestart) {
    open_commands();
    close_schedule();
    const base::Uuid id = add("https://h.test/weak.bin");
    ASSERT_TRUE(manager_->store->save_plan(id, {.name = "weak.bin",
                                                .final_url = "https://h.test/weak.bin",
                                                .partial_path = downloads_folder() / "w.quillo-part",
                                                .total_bytes = 100,
                                                .strong_etag = std::nullopt,
                                                .segments = {{0, 100, 40}}}));
    ASSERT_TRUE(manager_->store->set_state(id, DownloadState::Paused, "Paused"));
    EXPECT_EQ(error(call("resume_download", {{"id", id.to_string()}})),
              (CommandError{"not_resumable",
                            "this download cannot continue where it stopped; restart it instead"}));
    EXPECT_EQ(row(id).state, DownloadState::Paused);
    EXPECT_EQ(value(call("restart_download", {{"id", id.to_string()}})), nullptr);
    EXPECT_EQ(row(id).state, DownloadState::Queued);
    EXPECT_EQ(row(id).durable_bytes, 0u);
}

class RemoveFailure : public Downloads {
  protected:
    ~RemoveFailure() override {
        // The manager goes before the file system it was given.
        context_.reset();
        manager_.reset();
    }
    platform::FaultFileSystem faults_;
};

TEST_F(RemoveFailure, AFinishedFileThatCannotBeDeletedKeepsTheRecord) {
    fs_ = &faults_;
    open_commands();
    close_schedule();
    const base::Uuid id = add("https://h.test/kept.bin");
    const fs::path finished = sandbox_.write_file("Downloads/kept.bin", "done");
    ASSERT_TRUE(manager_->store->complete_download(id, finished, std::nullopt));
    faults_.arm(platform::FaultOp::Remove, {.nth = 1, .errnum = EBUSY, .repeat = true});
    const CommandError e = error(call("remove_history", {{"id", id.to_string()}}));
    EXPECT_EQ(e.code, "delete_failed");
    EXPECT_TRUE(e.message.starts_with(
        "could not delete the file (is it open in another program?): "))
        << e.message;
    EXPECT_EQ(row(id).state, DownloadState::Completed);
    faults_.disarm(platform::FaultOp::Remove);
    EXPECT_EQ(value(call("remove_history", {{"id", id.to_string()}})), nullptr);
    EXPECT_FALSE(fs::exists(finished));
}

// The list's Delete of many rows in one call: the kept ones come back by the ids as sent, each
// with what removing it alone answers, and the others are gone with their files.
TEST_F(Downloads, RemoveOfManyAnswersTheKeptOnesByTheirIds) {
    core::DownloadManager& m = open_commands();
    const base::Uuid busy = add("https://h.test/busy.bin");
    core::pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    close_schedule();
    const base::Uuid done = add("https://h.test/done.bin");
    const fs::path finished = sandbox_.write_file("Downloads/done.bin", "done");
    ASSERT_TRUE(m.store->complete_download(done, finished, std::nullopt));
    const base::Uuid queued = add("https://h.test/q.bin");
    std::string upper = queued.to_string();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::string missing = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

    const Json kept = value(call(
        "remove_history", {{"ids", {done.to_string(), "nope", busy.to_string(), upper, missing}}}));
    EXPECT_EQ(kept, (Json{{{"id", "nope"}, {"code", "invalid"}, {"message", "unknown download id"}},
                          {{"id", busy.to_string()},
                           {"code", "running"},
                           {"message", "download is running; pause it first"}},
                          {{"id", missing},
                           {"code", "not_found"},
                           {"message", "no download with id " + missing}}}));
    EXPECT_FALSE(fs::exists(finished));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].id, busy);
    EXPECT_EQ(value(call("remove_history", {{"ids", Json::array()}})), Json::array());

    const std::pair<Json, std::string> refused[] = {
        {Json{{"ids", "x"}}, "invalid type: string \"x\", expected a list of strings"},
        {Json{{"ids", {busy.to_string(), 3}}},
         "invalid type: integer `3`, expected a string for `ids[1]`"},
    };
    for (const auto& [args, reason] : refused) {
        EXPECT_EQ(call("remove_history", args),
                  CommandAnswer(Rejection{
                      "invalid args `ids` for command `remove_history`: " + reason}));
    }
    engine_.finish("https://h.test/busy.bin", std::unexpected(engine::DownloadError::Canceled{}));
    ASSERT_TRUE(wait_not_running(busy));
}

// ---- set_priority and set_file_limit -------------------------------------------------------

TEST_F(Downloads, PriorityIsCheckedAfterTheIdAndReachesARunningTransfer) {
    core::DownloadManager& m = open_commands();
    const base::Uuid id = add("https://h.test/p.bin");
    core::pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));

    for (const char* bad : {"High", " high", "", "urgent"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(error(call("set_priority", {{"id", id.to_string()}, {"priority", bad}})),
                  (CommandError{"invalid", "priority must be low, normal or high"}));
    }
    EXPECT_EQ(error(call("set_priority", {{"id", "nope"}, {"priority", "nope"}})),
              (CommandError{"invalid", "unknown download id"}));
    // No lookup: an id that names nothing is no error.
    EXPECT_EQ(value(call("set_priority", {{"id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
                                          {"priority", "low"}})),
              nullptr);

    const auto handle = engine_.run(0).job.bandwidth;
    ASSERT_NE(handle, nullptr);
    auto receiver = core::subscribe(m);
    EXPECT_EQ(value(call("set_priority", {{"id", id.to_string()}, {"priority", "high"}})), nullptr);
    EXPECT_EQ(row(id).priority, store::Priority::High);
    EXPECT_EQ(m.limiter->inspect(*handle)->weight, 4.0);
    EXPECT_EQ(value(call("set_priority", {{"id", id.to_string()}, {"priority", "low"}})), nullptr);
    EXPECT_EQ(m.limiter->inspect(*handle)->weight, 1.0);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(receiver.receive(stopped.get_token())) << "priority changes send no event";
}

TEST_F(Downloads, OwnLimitIsStoredAndReachesARunningTransfer) {
    core::DownloadManager& m = open_commands();
    const base::Uuid id = add("https://h.test/l.bin");
    core::pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    const auto handle = engine_.run(0).job.bandwidth;
    ASSERT_NE(handle, nullptr);
    const std::string text = id.to_string();

    struct Case {
        Json limit;  // discarded: the key is left out
        std::optional<std::uint64_t> stored;
    };
    const Case cases[] = {
        {" 2500 ", 2500},
        {Json(Json::value_t::discarded), std::nullopt},
        {"+2500", 2500},
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"7", 7},
        {"   ", std::nullopt},
        {"9", 9},
        {"0", std::nullopt},
        {"10", 10},
        {"+0", std::nullopt},
    };
    for (const Case& c : cases) {
        Json args = {{"id", text}};
        if (!c.limit.is_discarded()) {
            args["limit"] = c.limit;
        }
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(value(call("set_file_limit", args)), nullptr);
        EXPECT_EQ(row(id).rate_limit, c.stored);
        EXPECT_EQ(m.limiter->inspect(*handle)->rate, c.stored);
    }

    for (const char* bad : {"-2500", "2,500", "2 500", "2.5", "1e3", "+", "++1",
                            "18446744073709551616"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(error(call("set_file_limit", {{"id", text}, {"limit", bad}})),
                  (CommandError{"invalid", "limit must be a whole number of bytes per second"}));
    }
    EXPECT_EQ(error(call("set_file_limit", {{"id", "x"}, {"limit", "bad"}})).message,
              "unknown download id");

    // Whole numbers the signed column cannot hold: neither the record nor the transfer change.
    ASSERT_TRUE(value(call("set_file_limit", {{"id", text}, {"limit", "4000"}})).is_null());
    for (const char* huge : {"9223372036854775808", "18446744073709551615"}) {
        SCOPED_TRACE(huge);
        EXPECT_EQ(error(call("set_file_limit", {{"id", text}, {"limit", huge}})),
                  (CommandError{"storage", "stored value out of range: byte count"}));
        EXPECT_EQ(row(id).rate_limit, 4000u);
        EXPECT_EQ(m.limiter->inspect(*handle)->rate, 4000u);
    }
}

}  // namespace
}  // namespace quillo::desktop::commands
