/*
 * Tests the JSON views of downloads by building them from hand-made records, then comparing either
 * the exact text or values parsed back. fresh gives a record with only the fields a just-added
 * download has, and each test sets further fields to see which key they reach. The details tests
 * pass a saved plan beside the record and check the resumable flag and the order and text of the
 * listed segments.
 */
#include "desktop/commands/views.h"

#include <gtest/gtest.h>

#include "desktop/app/json.h"

namespace quillo::desktop::commands {
namespace {

using store::DownloadRecord;
using store::DownloadState;

// Parsed from upper-case text; the views show it in lower case.
const base::Uuid id = *base::Uuid::parse("0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B");

// A just-added record: fixed id, the given link, a destination folder and two different times, so
// createdAt and updatedAt can be told apart.
DownloadRecord fresh(std::string url) {
    DownloadRecord r;
    r.id = id;
    r.url = std::move(url);
    r.dest_dir = "/home/u/Downloads";
    r.created_at = 1'700'000'000'123;
    r.updated_at = 1'700'000'000'456;
    return r;
}

// Parses the built text back, so checks compare values and not spacing.
Json view(const DownloadRecord& record) {
    return Json::parse(build_download_view(record));
}

// Every key in its fixed order: absent values are null, durable is the text "0", and the name is
// the link's last path segment.
TEST(DownloadView, JustAddedDownloadWithEveryKeyInOrder) {
    EXPECT_EQ(build_download_view(fresh("https://files.example.org/pub/report.pdf")),
              R"({"id":"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",)"
              R"("url":"https://files.example.org/pub/report.pdf","host":"files.example.org",)"
              R"("name":"report.pdf","state":"queued","reason":null,)"
              R"("destDir":"/home/u/Downloads","finalPath":null,"total":null,"durable":"0",)"
              R"("priority":"normal","rateLimit":null,"attempts":0,"sha256":null,)"
              R"("createdAt":1700000000123,"updatedAt":1700000000456})");
}

TEST(DownloadView, NameAndHostFromTheStoredLink) {
    struct Case {
        std::string url;
        std::string host;
        std::string name;
        std::string shown_url = "";  // empty: the link as stored
    };
    const Case cases[] = {
        {"https://h.test/pub/", "h.test", "pub"},
        {"https://h.test/", "h.test", "https://h.test/"},
        {"https://h.test", "h.test", "https://h.test"},
        {"https://h.test/dl/my%20file.zip?x=1#top", "h.test", "my%20file.zip"},
        {"https://h.test/a:b*c", "h.test", "a_b_c"},
        {"https://h.test/con.txt", "h.test", "_con.txt"},
        // A login in a link is never shown.
        {"https://user:pw@Files.EXAMPLE.org:8443/x.iso", "files.example.org", "x.iso",
         "https://files.example.org:8443/x.iso"},
        {"http://[2001:db8::1]:8080/v.mp4", "[2001:db8::1]", "v.mp4"},
        {"http://192.168.000.1/v.mp4", "192.168.0.1", "v.mp4"},
        {"https://bücher.example/a.pdf", "xn--bcher-kva.example", "a.pdf"},
        {"not a link", "", "not a link"},
        {"mailto:someone@h.test", "", "mailto:someone@h.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Json v = view(fresh(c.url));
        EXPECT_EQ(v["url"], c.shown_url.empty() ? c.url : c.shown_url);
        EXPECT_EQ(v["host"], c.host);
        EXPECT_EQ(v["name"], c.name);
    }
}

// Each field set here overrides the one before: the requested name, then the settled name, then
// the last part of the finished file's path.
TEST(DownloadView, NameComesFromTheFinishedFileThenTheSettledThenTheRequestedName) {
    DownloadRecord r = fresh("https://h.test/pub/from-link.bin");
    r.requested_name = "asked.bin";
    EXPECT_EQ(view(r)["name"], "asked.bin");
    r.name = "settled.bin";
    EXPECT_EQ(view(r)["name"], "settled.bin");
    r.final_path = "/home/u/Downloads/settled (2).bin";
    EXPECT_EQ(view(r)["name"], "settled (2).bin");
    EXPECT_EQ(view(r)["finalPath"], "/home/u/Downloads/settled (2).bin");
}

// 2^53+1 is the first count a double cannot hold exactly, so byte counts and the limit are text;
// attempts and times stay numbers, and a negative time is written as is.
TEST(DownloadView, CountsAreExactDecimalTextAboveTwoToThe53) {
    DownloadRecord r = fresh("https://h.test/big.img");
    r.total_bytes = (std::uint64_t{1} << 53) + 1;
    r.durable_bytes = 9'007'199'254'740'993;
    r.rate_limit = 18'446'744'073'709'551'615u;
    r.attempts = 4'294'967'295u;
    r.created_at = -5;
    const Json v = view(r);
    EXPECT_EQ(v["total"], "9007199254740993");
    EXPECT_EQ(v["durable"], "9007199254740993");
    EXPECT_EQ(v["rateLimit"], "18446744073709551615");
    EXPECT_EQ(v["attempts"], 4'294'967'295u);
    EXPECT_EQ(v["createdAt"], -5);
}

TEST(DownloadView, StatesPrioritiesReasonAndDigest) {
    const std::pair<DownloadState, const char*> states[] = {
        {DownloadState::Queued, "queued"},       {DownloadState::Downloading, "downloading"},
        {DownloadState::WaitingRetry, "waiting_retry"}, {DownloadState::Paused, "paused"},
        {DownloadState::Finalizing, "finalizing"}, {DownloadState::Completed, "completed"},
        {DownloadState::Failed, "failed"},       {DownloadState::Canceled, "canceled"},
    };
    for (const auto& [state, name] : states) {
        DownloadRecord r = fresh("https://h.test/f");
        r.state = state;
        EXPECT_EQ(view(r)["state"], name);
    }
    const std::pair<store::Priority, const char*> priorities[] = {
        {store::Priority::Low, "low"},
        {store::Priority::Normal, "normal"},
        {store::Priority::High, "high"},
    };
    for (const auto& [priority, name] : priorities) {
        DownloadRecord r = fresh("https://h.test/f");
        r.priority = priority;
        EXPECT_EQ(view(r)["priority"], name);
    }

    // The digest asked for is never shown: only the one computed of the finished file.
    DownloadRecord r = fresh("https://h.test/f");
    r.expected_sha256 = std::string(64, 'a');
    r.reason = "Paused";
    EXPECT_EQ(view(r)["sha256"], nullptr);
    EXPECT_EQ(view(r)["reason"], "Paused");
    r.actual_sha256 = std::string(64, 'b');
    EXPECT_EQ(view(r)["sha256"], std::string(64, 'b'));
}

// Bad bytes become U+FFFD in every text key, the name included, which here is taken from the
// finished path.
TEST(DownloadView, TextThatIsNotUtf8ReachesThePageWithReplacementCharacters) {
    DownloadRecord r = fresh("https://h.test/f");
    r.dest_dir = "/home/u/\xff\xfe";
    r.final_path = "/home/u/\xff\xfe/n\xe9.bin";
    r.reason = "bad \xc0";
    const Json v = view(r);
    EXPECT_EQ(v["destDir"], "/home/u/\uFFFD\uFFFD");
    EXPECT_EQ(v["finalPath"], "/home/u/\uFFFD\uFFFD/n\uFFFD.bin");
    EXPECT_EQ(v["name"], "n\uFFFD.bin");
    EXPECT_EQ(v["reason"], "bad \uFFFD");
}

// A plan with a fixed name, final link and partial file; only size, strong tag and segments vary.
store::SavedPlan plan(std::optional<std::uint64_t> total, std::optional<std::string> etag,
                      std::vector<store::Segment> segments) {
    return store::SavedPlan{.total_bytes = total,
                            .name = "f.bin",
                            .final_url = "https://h.test/f.bin",
                            .partial_path = "/home/u/f.bin.x.quillo-part",
                            .strong_etag = std::move(etag),
                            .segments = std::move(segments)};
}

TEST(DownloadDetails, ResumableOnlyWithSizeStrongTagAndSegments) {
    // Out of start order, so the sorting below is checked.
    const std::vector<store::Segment> segments = {{200, 300, 250}, {0, 100, 100}, {100, 200, 120}};
    struct Case {
        const char* name;
        std::optional<store::SavedPlan> plan;
        bool resumable;
    };
    const Case cases[] = {
        {"no plan (never started, restarted or finished)", std::nullopt, false},
        {"complete plan", plan(300, "\"v1\"", segments), true},
        {"no strong tag", plan(300, std::nullopt, segments), false},
        {"size never determined", plan(std::nullopt, "\"v1\"", segments), false},
        {"no segments", plan(300, "\"v1\"", {}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json details =
            Json::parse(build_download_details(fresh("https://h.test/f.bin"), c.plan));
        // Exactly three keys, download first; the segments are listed whenever there is a plan,
        // resumable or not.
        ASSERT_EQ(details.size(), 3u);
        EXPECT_EQ(details.begin().key(), "download");
        EXPECT_EQ(details["download"]["id"], "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
        EXPECT_EQ(details["resumable"], c.resumable);
        const std::size_t listed = c.plan ? c.plan->segments.size() : 0;
        EXPECT_EQ(details["segments"].size(), listed);
    }

    // Saved in any order, shown by start, each as decimal text.
    const Json details = Json::parse(
        build_download_details(fresh("https://h.test/f.bin"), plan(300, "\"v1\"", segments)));
    EXPECT_EQ(details["segments"].dump(),
              R"([{"start":"0","end":"100","durable":"100"},)"
              R"({"start":"100","end":"200","durable":"120"},)"
              R"({"start":"200","end":"300","durable":"250"}])");
}

}  // namespace
}  // namespace quillo::desktop::commands
