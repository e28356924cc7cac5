// The request handler and the browser additions against a real manager and store, with the
// engine scripted: replies as the browser reads them, the events sent, what was stored.

#include "desktop/bridge/request_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/queue.h"
#include "desktop/app/app_settings.h"
#include "desktop/bridge/browser_add.h"
#include "desktop/bridge/connection.h"
#include "desktop/bridge/tests/bridge_fixture.h"
#include "desktop/commands/download_id.h"
#include "desktop/commands/folders.h"

namespace quillo::desktop::bridge::testing {
namespace {

using store::DownloadState;

using HandlerTest = BridgeFixture;

// Serializes a reply to the exact JSON the browser reads, so comparisons cover field order and
// left-out fields as well as values.
std::string text(const proto::Response& reply) {
    return proto::serialize_response(reply);
}

// Wraps a single event, so an expectation reads as "exactly this one event was recorded" after
// events() drains the list.
std::vector<BridgeEvent> one(BridgeEvent event) {
    return {std::move(event)};
}

// A ping reply carries activeDownloads and records no event. A show reply leaves that field out
// and records a Show event.
TEST_F(HandlerTest, PingShowAndVideoReplies) {
    open_ok();
    EXPECT_EQ(text(handle(proto::Ping{})),
              R"({"v":1,"ok":true,"ids":[],"appVersion":"0.19.0","activeDownloads":0})");
    EXPECT_TRUE(events().empty());

    EXPECT_EQ(text(handle(proto::Show{})), R"({"v":1,"ok":true,"ids":[],"appVersion":"0.19.0"})");
    EXPECT_EQ(events(), one(Show{}));

    // Cookies that are absent or empty both reach the Video event as none; only a non-empty string
    // is passed on. The reply always echoes requestId "r9" with empty ids.
    const struct {
        std::optional<std::string> cookies;
        std::optional<std::string> sent;
    } videos[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"sid=1", "sid=1"}};
    // events() empties the recorded list, so each iteration sees only the event its own request
    // produced.
    for (const auto& v : videos) {
        const proto::Response reply =
            handle(proto::Video{1, "r9", "https://www.youtube.com/watch?v=x", v.cookies});
        EXPECT_EQ(text(reply),
                  R"({"v":1,"requestId":"r9","ok":true,"ids":[],"appVersion":"0.19.0"})");
        EXPECT_EQ(events(), one(Video{"https://www.youtube.com/watch?v=x", v.sent}));
    }
    EXPECT_EQ(download_count(), 0u);
}

// Waiting for the scripted engine to start the run keeps the count from depending on timing; the
// ping then counts that one running download.
TEST_F(HandlerTest, PingCountsRunningDownloads) {
    open_ok();
    ASSERT_TRUE(handle(add_request("https://example.test/a.bin")).ok);
    ASSERT_TRUE(engine_.wait_started(1));
    EXPECT_EQ(handle(proto::Ping{}).active_downloads, 1u);
}

// Each case stores a different prior value: absent, "0", "true", "1 " with a trailing space, and
// "1". After any request, even a status request that fails, the flag reads exactly "1", so
// non-canonical values are overwritten.
TEST_F(HandlerTest, EveryRequestLeavesExtensionSeenOne) {
    open_ok();
    const struct {
        std::optional<std::string> before;
        proto::Request request;
    } cases[] = {
        {std::nullopt, proto::Ping{}},
        {"0", proto::Show{}},
        {"true", proto::Status{1, "no id"}},  // a request that fails counts too
        {"1 ", proto::Ping{}},
        {"1", proto::Ping{}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(core::set_app_setting(*manager_, app_flags::extension_seen.key, c.before));
        (void)handle(c.request);
        EXPECT_EQ(setting(app_flags::extension_seen.key), "1") << c.before.value_or("(absent)");
    }
}

// The trigger aborts every insert into settings, so saving the seen flag fails. The ping reply is
// still byte for byte the normal one and the flag stays absent, so the failed write never reaches
// the browser.
TEST_F(HandlerTest, AFailingSettingsStoreChangesNoReply) {
    open_ok();
    exec_sql(
        "CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(text(handle(proto::Ping{})),
              R"({"v":1,"ok":true,"ids":[],"appVersion":"0.19.0","activeDownloads":0})");
    EXPECT_EQ(setting(app_flags::extension_seen.key), std::nullopt);
}

// parse_download_id accepts the hyphenated form in either case, that form inside braces, the
// 32-digit form with no hyphens, and a lowercase urn:uuid: prefix. It rejects an uppercase prefix,
// braces around the 32-digit form, trailing whitespace, misplaced hyphens, a non-hex digit, an
// unclosed brace and the empty string.
TEST(DownloadId, AcceptedForms) {
    const auto id = *base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
        {"0f8fad5bd9cb469fa16570867728950e", true},
        {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"{0f8fad5bd9cb469fa16570867728950e}", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e ", false},
        {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"", false},
    };
    // Every accepted form yields the same Uuid.
    for (const auto& c : cases) {
        EXPECT_EQ(commands::parse_download_id(c.text), c.ok ? std::optional(id) : std::nullopt) << c.text;
    }
}

// Status finds the stored row under the plain, braced-uppercase and urn forms. The reply's ids
// echo the text exactly as sent, not the canonical form.
TEST_F(HandlerTest, StatusFindsTheDownloadUnderEveryIdFormAndEchoesTheText) {
    open_ok();
    const base::Uuid id = add("https://example.test/q.bin");
    std::string upper = id.to_string();
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    for (const std::string& form :
         {id.to_string(), "{" + upper + "}", "urn:uuid:" + id.to_string()}) {
        EXPECT_EQ(text(handle(proto::Status{1, form})),
                  R"({"v":1,"ok":true,"ids":[")" + form +
                      R"("],"appVersion":"0.19.0","state":"queued","received":0})");
    }
    // Text that is not an id at all fails as invalid_message "bad id". The Status request here has
    // no request id, so the reply has no requestId.
    EXPECT_EQ(text(handle(proto::Status{1, "42"})),
              R"({"v":1,"ok":false,"code":"invalid_message","message":"bad id"})");
    // A well-formed id with no download is not_found, and the message names the id in canonical
    // lowercase form, not as it was sent.
    const std::string unknown = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    EXPECT_EQ(text(handle(proto::Status{1, unknown})),
              R"({"v":1,"ok":false,"code":"not_found",)"
              R"("message":"no download with id 0f8fad5b-d9cb-469f-a165-70867728950e"})");
}

// The status of a running download reads its counters from the engine run's progress block, which
// the test writes directly.
TEST_F(HandlerTest, StatusOfARunningDownloadComesFromItsLiveCounters) {
    open_ok();
    auto added = handle(add_request("https://example.test/live.bin"));
    ASSERT_TRUE(added.ok);
    const std::string id = added.ids->at(0);
    ASSERT_TRUE(engine_.wait_started(1));
    // engine_.run(0) is the first run the scripted engine started, and its progress object is the
    // one the status reply reads.
    auto progress = engine_.run(0).progress;
    progress->received = 1234;
    progress->workers = 0;

    // No total from the server yet, and none stored.
    proto::Response reply = handle(proto::Status{1, id});
    // With no total from the run or the store, total and name are left out, while workers is
    // reported even when it is zero.
    EXPECT_EQ(reply.state, "downloading");
    EXPECT_EQ(reply.received, 1234u);
    EXPECT_EQ(reply.total, std::nullopt);
    EXPECT_EQ(reply.workers, 0u);
    EXPECT_EQ(reply.name, std::nullopt);

    // A total from an earlier run stands while the server has not told this one.
    ASSERT_TRUE(manager_->store->update_name_and_size(*base::Uuid::parse(id), "stored.bin", 5000));
    reply = handle(proto::Status{1, id});
    EXPECT_EQ(reply.total, 5000u);
    EXPECT_EQ(reply.name, "stored.bin");
    // Once the live counters have a total, 6000 replaces the stored 5000, and workers follows the
    // live value.
    progress->total = 6000;
    progress->workers = 4;
    reply = handle(proto::Status{1, id});
    EXPECT_EQ(reply.total, 6000u);
    EXPECT_EQ(reply.workers, 4u);

    // Completed: the final file's name, not the stored one; nothing live any more.
    engine_.finish("https://example.test/live.bin",
                   engine::DownloadOutcome{folder_ / "live (2).bin", std::nullopt});
    // After the run ends the reply comes from the stored row: workers is left out, and the name is
    // the finished file's name, " (2)" included, not the stored name.
    ASSERT_TRUE(wait_not_running(*base::Uuid::parse(id)));
    reply = handle(proto::Status{1, id});
    EXPECT_EQ(reply.state, "completed");
    EXPECT_EQ(reply.name, "live (2).bin");
    EXPECT_EQ(reply.workers, std::nullopt);
}

// suggested_name_for_link takes the last non-empty path segment, drops the query and fragment,
// decodes percent escapes and '+' as a space, and replaces unsafe characters. The cases fix the
// edge rules: "&" and what follows are cut, an invalid UTF-8 byte becomes U+FFFD, a broken escape
// stays literal, an encoded slash leaves only the final part, a decoded '?' becomes '_', and links
// with no path segment or no hierarchy give no name.
TEST(SuggestedName, FromTheLinksLastSegment) {
    const struct {
        const char* link;
        std::optional<std::string> name;
    } cases[] = {
        {"https://h.test/files/My+Report%202024.pdf", "My Report 2024.pdf"},
        {"https://h.test/dir/", "dir"},
        {"https://h.test/a//", "a"},
        {"https://h.test/", std::nullopt},
        {"https://h.test", std::nullopt},
        {"https://h.test/x/a&b.zip?q=1#f", "a"},
        {"https://h.test/r%E9sum%C3%A9.txt", "r\xEF\xBF\xBDsum\xC3\xA9.txt"},
        {"https://h.test/100%25.txt", "100%.txt"},
        {"https://h.test/bad%zz.txt", "bad%zz.txt"},
        {"https://h.test/..%2F..%2Fetc%2Fpasswd", "passwd"},
        {"https://h.test/a%3Fb.txt", "a_b.txt"},
        {"mailto:someone@h.test", std::nullopt},
        {"not a link", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(suggested_name_for_link(c.link), c.name) << c.link;
    }
    // The shell's rule leaves the segment as the link writes it.
    EXPECT_EQ(commands::file_name_from_url("https://h.test/files/My+Report%202024.pdf?x"),
              "My+Report%202024.pdf");
    EXPECT_EQ(commands::file_name_from_url("https://h.test/dir/"), "dir");
    EXPECT_EQ(commands::file_name_from_url("https://h.test/"), std::nullopt);
}

TEST(BrowserContextFromRequest, WhichHeadersQualify) {
    using Headers = std::vector<store::HeaderPair>;
    const struct {
        const char* name;
        std::optional<std::string> referrer, cookies, user_agent;
        std::optional<Headers> headers;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"empty cookies, other schemes", "ftp://h.test/", "", std::nullopt, std::nullopt},
        {"referrer in capitals", "HTTPS://h.test/", std::nullopt, std::nullopt, std::nullopt},
        {"https referrer", "https://h.test/page", std::nullopt, std::nullopt,
         Headers{{"referer", "https://h.test/page"}}},
        {"a bare http is enough", "http", std::nullopt, std::nullopt, Headers{{"referer", "http"}}},
        {"empty user agent", std::nullopt, std::nullopt, "", Headers{{"user-agent", ""}}},
        {"all three in order", "http://h.test/", "a=1", "UA",
         Headers{{"cookie", "a=1"}, {"referer", "http://h.test/"}, {"user-agent", "UA"}}},
    };
    // The scope origin is the link's origin normalised: the host is lower-cased, the default port
    // 443 is dropped, and the path and query are removed.
    for (const auto& c : cases) {
        const auto context = browser_context_from_request("https://Dl.H.test:443/f?x", c.referrer,
                                                          c.cookies, c.user_agent);
        if (!c.headers) {
            EXPECT_EQ(context, std::nullopt) << c.name;
        } else {
            EXPECT_EQ(context, (core::BrowserContext{"https://dl.h.test", *c.headers})) << c.name;
        }
    }
    // A link that does not parse gives no context, even with qualifying headers.
    EXPECT_EQ(browser_context_from_request("not a link", std::nullopt, "a=1", "UA"), std::nullopt);
}

// A non-blank filename wins, is kept with its spaces, and is the only name passed on as
// requested_name. A blank or missing filename falls back to the link's name, which is used for the
// reply, the event and the folder choice but is not stored as requested_name.
TEST_F(HandlerTest, AddChoosesTheNameAndKeepsTheBrowsersHeadersForTheLinksSite) {
    open_ok();
    const struct {
        const char* name;
        std::string url;
        std::optional<std::string> filename;
        std::optional<std::string> chosen;          // reply, event and folder choice
        std::optional<std::string> requested_name;  // given to the manager
    } cases[] = {
        {"from the link", "https://h.test/My+Report%202024.pdf", std::nullopt, "My Report 2024.pdf",
         std::nullopt},
        {"blank file name", "https://h.test/dir/", "   ", "dir", std::nullopt},
        {"no name at all", "https://h.test/", std::nullopt, std::nullopt, std::nullopt},
        {"file name kept with its spaces", "https://h.test/x.zip", " a.zip ", " a.zip ", " a.zip "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proto::Add add = add_request(c.url);
        // Each case needs its own idempotency key, or it would be answered with the first case's
        // download.
        add.idempotency_key = "key" + std::to_string(n++);
        add.filename = c.filename;
        add.cookies = "sid=7";
        const proto::Response reply = handle(add);
        ASSERT_TRUE(reply.ok) << text(reply);
        ASSERT_EQ(reply.ids->size(), 1u);
        EXPECT_EQ(reply.request_id, "r1");
        EXPECT_EQ(reply.name, c.chosen);
        EXPECT_EQ(reply.app_version, "0.19.0");
        EXPECT_EQ(events(), one(Handoff{*reply.ids, c.chosen, 1}));
        // target_folder_for is asked once per add, with the same name that the reply and the event
        // carry.
        EXPECT_EQ(target_names(), std::vector<std::optional<std::string>>{c.chosen});
        const base::Uuid id = *base::Uuid::parse(reply.ids->at(0));
        const store::DownloadRecord r = row(id);
        EXPECT_EQ(r.url, c.url);
        EXPECT_EQ(r.requested_name, c.requested_name);
        EXPECT_EQ(r.dest_dir, folder_);
        // load_secret returns a result holding an optional, and both must hold a value before the
        // cookie is checked. The secret is tied to the link's origin and holds only the cookie
        // header.
        const auto secret = manager_->store->load_secret(id);
        ASSERT_TRUE(secret && *secret);
        EXPECT_EQ((*secret)->scope_origin, "https://h.test");
        EXPECT_EQ((*secret)->headers, (std::vector<store::HeaderPair>{{"cookie", "sid=7"}}));
    }
    // Without a qualifying header nothing is kept for the download.
    proto::Add bare = add_request("https://h.test/plain.bin");
    // An ftp referrer does not qualify and no other header is set, so no secret is stored for this
    // download.
    bare.idempotency_key = "bare";
    bare.referrer = "ftp://h.test/";
    const proto::Response reply = handle(bare);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(manager_->store->load_secret(*base::Uuid::parse(reply.ids->at(0))).value(),
              std::nullopt);
}

// Both adds use add_request's key "k1", so the second reply equals the first and no new row
// appears. The repeat still sends a Handoff event; the first event is drained beforehand so only
// the repeat's own event is compared.
TEST_F(HandlerTest, ARepeatedHandOffAnswersWithTheSameDownload) {
    open_ok();
    const proto::Response first = handle(add_request("https://h.test/a.iso"));
    ASSERT_TRUE(first.ok);
    events();
    const proto::Response again = handle(add_request("https://h.test/a.iso"));
    EXPECT_EQ(again, first);
    EXPECT_EQ(events(), one(Handoff{*first.ids, "a.iso", 1}));
    EXPECT_EQ(download_count(), 1u);
}

// A video page that was not captured gets an ok reply with empty ids and a Video event. No
// download is created and no folder is asked for, and empty cookies become none.
TEST_F(HandlerTest, VideoPagesThatWereNotCapturedGoToTheVideoDialog) {
    open_ok();
    for (const auto source : {proto::AddSource::ContextMenu, proto::AddSource::Selection}) {
        proto::Add add = add_request("https://m.youtube.com/watch?v=abc");
        add.source = source;
        add.cookies = "";
        EXPECT_EQ(text(handle(add)),
                  R"({"v":1,"requestId":"r1","ok":true,"ids":[],"appVersion":"0.19.0"})");
        EXPECT_EQ(events(), one(Video{"https://m.youtube.com/watch?v=abc", std::nullopt}));
    }
    EXPECT_EQ(download_count(), 0u);
    EXPECT_TRUE(target_names().empty());
}

// No folder, a path that is a regular file, and a path that does not exist are all refused as
// no_folder. Single adds and batches are refused alike, with no event and no row.
TEST_F(HandlerTest, AddsWithoutAUsableFolderAreRefused) {
    open_ok();
    const fs::path file = sandbox_.write_file("a-file", "x");
    proto::AddBatch batch{1, "rb", "kb", {"https://h.test/1.zip"}, std::nullopt};
    for (const std::optional<fs::path>& folder :
         {std::optional<fs::path>(), std::optional(file), std::optional(sandbox_ / "missing")}) {
        default_folder_ = folder;
        EXPECT_EQ(text(handle(add_request("https://h.test/a.zip"))),
                  R"({"v":1,"requestId":"r1","ok":false,"code":"no_folder",)"
                  R"("message":"Choose a download folder in Brastow Downloader settings"})");
        EXPECT_EQ(handle(batch).code, "no_folder");
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(download_count(), 0u);
}

// A user agent one byte over max_browser_header_value is refused by the manager, and for a
// non-capture add that is reported as "rejected" with the manager's message.
TEST_F(HandlerTest, AddRefusedByTheManager) {
    open_ok();
    proto::Add add = add_request("https://h.test/a.zip");
    add.user_agent = std::string(core::max_browser_header_value + 1, 'u');
    EXPECT_EQ(text(handle(add)), R"({"v":1,"requestId":"r1","ok":false,"code":"rejected",)"
                                 R"("message":"invalid request: header user-agent is malformed"})");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(download_count(), 0u);
}

// Each link is stored under the key "k7:" plus its index. The reply has no name, and one Handoff
// event counts all three. Folder names come from each link, and the root link gives none.
TEST_F(HandlerTest, ABatchAddsEveryLinkUnderItsOwnKey) {
    open_ok();
    const proto::AddBatch batch{1,
                                "rb",
                                "k7",
                                {"https://h.test/a/x.zip", "https://h.test/b/", "https://h.test/"},
                                "https://h.test/page"};
    const proto::Response reply = handle(batch);
    ASSERT_TRUE(reply.ok) << text(reply);
    ASSERT_EQ(reply.ids->size(), 3u);
    EXPECT_EQ(reply.name, std::nullopt);
    EXPECT_EQ(events(), one(Handoff{*reply.ids, std::nullopt, 3}));
    EXPECT_EQ(target_names(),
              (std::vector<std::optional<std::string>>{"x.zip", "b", std::nullopt}));
    for (std::size_t i = 0; i < 3; ++i) {
        const base::Uuid id = *base::Uuid::parse(reply.ids->at(i));
        EXPECT_EQ(row(id).url, batch.urls[i]);
        EXPECT_EQ(row(id).requested_name, std::nullopt);
        // Batch links carry no browser context, whatever the referrer.
        EXPECT_EQ(manager_->store->load_secret(id).value(), std::nullopt);
        // The per-index key is what lets a retried batch find the links it had already added.
        EXPECT_EQ(manager_->store->find_handoff("k7:" + std::to_string(i)).value(), id);
    }
}

// A failing link ends the batch: the reply keeps requestId but has no ids and no event, and the
// message starts with the failing URL followed by the store's error text.
TEST_F(HandlerTest, ABatchStopsAtTheFirstLinkTheStoreRefuses) {
    open_ok();
    const proto::AddBatch batch{
        1,
        "rb",
        "k9",
        {"https://h.test/1.zip", "https://h.test/2.zip", "https://h.test/3.zip"},
        std::nullopt};
    // The trigger aborts only the second link's insert, so the first link is already stored when
    // the batch stops.
    exec_sql(
        "CREATE TRIGGER refuse BEFORE INSERT ON downloads WHEN NEW.url = 'https://h.test/2.zip' "
        "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    const proto::Response failed = handle(batch);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.request_id, "rb");
    EXPECT_EQ(failed.code, "rejected");
    EXPECT_EQ(failed.ids, std::nullopt);
    ASSERT_TRUE(failed.message);
    EXPECT_TRUE(failed.message->starts_with("https://h.test/2.zip: ")) << *failed.message;
    EXPECT_NE(failed.message->find("disk on fire"), std::string::npos) << *failed.message;
    EXPECT_TRUE(events().empty());
    // The first link's hand-off key survives the failed batch.
    EXPECT_EQ(download_count(), 1u);
    const auto first = manager_->store->find_handoff("k9:0").value();
    ASSERT_TRUE(first);

    // The browser's retry finds the first link again and adds the rest.
    exec_sql("DROP TRIGGER refuse");
    const proto::Response retried = handle(batch);
    ASSERT_TRUE(retried.ok) << text(retried);
    // With the trigger gone, the retry reuses the first download through "k9:0" and adds only the
    // other two, for three rows in all.
    EXPECT_EQ(retried.ids->at(0), first->to_string());
    EXPECT_EQ(download_count(), 3u);
    EXPECT_EQ(events(), one(Handoff{*retried.ids, std::nullopt, 3}));
}

// What the connection makes of a frame body before the handler sees it.
TEST_F(HandlerTest, FramesThatAreNotValidRequestsTouchNothing) {
    open_ok();
    // One context serves every frame, so folder_questions counts across all of them.
    const BridgeContext c = context();
    const struct {
        std::string body;
        std::string reply;
    } cases[] = {
        {"this is not json",
         R"({"v":1,"ok":false,"code":"invalid_message","message":"expected ident at line 1 column 2"})"},
        {R"({"type":"ping","v":2})",
         R"({"v":1,"ok":false,"code":"invalid_message","message":"unsupported protocol version 2"})"},
        {R"({"type":"add","v":2,"requestId":"r5","idempotencyKey":"k","url":"https://h.test/a",)"
         R"("filename":null,"referrer":null,"cookies":null,"userAgent":null,"source":"capture"})",
         R"({"v":1,"requestId":"r5","ok":false,"code":"invalid_message",)"
         R"("message":"unsupported protocol version 2"})"},
    };
    // Text that is not JSON and protocol version 2 both give invalid_message. requestId is echoed
    // when the body carries one, even though its version is refused.
    for (const auto& c2 : cases) {
        EXPECT_EQ(text(reply_to_frame(c2.body, c)), c2.reply) << c2.body;
    }
    // A rejected frame never asks for the folder, sets extension_seen or sends an event.
    EXPECT_EQ(folder_questions(), 0);
    EXPECT_EQ(setting(app_flags::extension_seen.key), std::nullopt);
    EXPECT_TRUE(events().empty());

    // Each valid request asks for the folder anew, a ping too.
    (void)reply_to_frame(R"({"type":"ping","v":1})", c);
    (void)reply_to_frame(R"({"type":"show","v":1})", c);
    // One ping and one show give two folder questions: the folder is fetched for each valid
    // request, not once per context.
    EXPECT_EQ(folder_questions(), 2);
}

}  // namespace
}  // namespace quillo::desktop::bridge::testing
