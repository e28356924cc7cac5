/*
 * Exercises PageRouter and Reply with recording fakes: RecordingTarget captures every envelope a
 * page would receive and RecordingHost logs each frame operation, both appending to one shared
 * Trace so the order of replies and host actions can be compared. Each fixture test builds a
 * router over that host with a command handler that logs and keeps every PageCall, then posts
 * messages through send or call and inspects the envelope, the trace and the kept calls. Later
 * tests check subscription counting, the repeat check for event payloads, and that a Reply
 * delivers exactly one envelope whether answered once, many times, from racing threads, or never.
 */
#include "desktop/gui/page_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gui/reply.h"

namespace quillo::desktop::gui {
namespace {

// The address the gate accepts as ours; send uses it unless a test passes another page.
constexpr const char* our_page = "app://localhost/index.html";

// Records what reached the page, and what the host was asked, in one order.
struct Trace {
    // Guards both vectors; RecordingTarget locks it directly so an envelope and its "reply" step
    // are added together, and worker threads in the Reply tests may deliver concurrently.
    std::mutex mutex;
    std::vector<std::string> steps;
    // Each delivered envelope parsed back into Json, so tests compare values rather than text.
    std::vector<Json> envelopes;
    void add(std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    }
};

class RecordingTarget final : public ReplyTarget {
  public:
    explicit RecordingTarget(std::shared_ptr<Trace> trace) : trace_(std::move(trace)) {}
    // Logs a "reply" step beside the envelope, which lets tests see where an answer falls among
    // host actions.
    void deliver(std::string envelope_json) override {
        std::lock_guard lock(trace_->mutex);
        trace_->steps.push_back("reply");
        trace_->envelopes.push_back(Json::parse(envelope_json));
    }

  private:
    std::shared_ptr<Trace> trace_;
};

class RecordingHost final : public FrameHost {
  public:
    explicit RecordingHost(std::shared_ptr<Trace> trace) : trace_(std::move(trace)) {}
    void set_theme(const std::string& label, std::optional<Theme> theme) override {
        // An absent theme is rendered as "system", so the trace shows a null and a missing theme
        // the same way.
        trace_->add("theme " + label + " " +
                    (!theme ? "system" : *theme == Theme::dark ? "dark" : "light"));
    }
    void close_window(const std::string& label) override { trace_->add("close " + label); }
    // Answers at once with a fixed folder, making pick_folder tests synchronous; an absent title
    // or default path shows as "-".
    void pick_folder(const std::string& label, FolderRequest request, Reply reply) override {
        trace_->add("pick " + label + " title=" + request.title.value_or("-") +
                    " default=" + request.default_path.value_or("-"));
        reply.resolve("/home/user/Downloads");
    }

  private:
    std::shared_ptr<Trace> trace_;
};

class PageRouterTest : public ::testing::Test {
  protected:
    // host is built from trace, which works only because trace is declared before host and so is
    // initialized first.
    PageRouterTest() : host(trace), router(host) {
        // Every ordinary command reaches this handler; it logs the call and keeps it, reply
        // included, so a test can answer later or check that nothing arrived.
        router.set_command_handler([this](PageCall call) {
            trace->add("command " + call.label + " " + call.name + " " + call.args.dump());
            calls.push_back(std::move(call));
        });
    }

    // Posts {cmd, args} as the page of `label` would; the envelope it got, if any yet.
    std::optional<Json> send(const Json& message, const std::string& label = "main",
                             const std::string& page = our_page) {
        // An envelope counts as returned only if one was delivered during route; a command left
        // unanswered in the handler yields nullopt.
        const std::size_t before = trace->envelopes.size();
        // Each message gets its own fresh target.
        router.route(label, page, message, std::make_shared<RecordingTarget>(trace));
        if (trace->envelopes.size() == before) {
            return std::nullopt;
        }
        return trace->envelopes.back();
    }
    std::optional<Json> call(const std::string& cmd, const Json& args,
                             const std::string& label = "main") {
        return send(Json{{"cmd", cmd}, {"args", args}}, label);
    }

    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    RecordingHost host;
    PageRouter router;
    std::vector<PageCall> calls;
};

// The success envelope with a null value, which theme, close and listen calls answer.
Json ok_null() {
    return ok_envelope(nullptr);
}

TEST_F(PageRouterTest, FrameOperationsCheckTheirArguments) {
    struct Case {
        std::string cmd;
        Json args;
        Json envelope;
        std::vector<std::string> host_steps;  // what the host was asked, in order
    };
    // The one refusal text for every bad theme: only "light", "dark" or null are accepted, so
    // "Dark", "system" and a number all fail.
    const std::string bad_theme =
        "invalid args `theme` for command `frame:window.set_theme`: expected \"light\", "
        "\"dark\" or null";
    // A missing theme key acts as null and resets to the system theme, a null defaultPath counts
    // as absent, listen without an event key is a missing-key error rather than a type error, and
    // a refused frame name gets the gate's text with no host step.
    const Case cases[] = {
        {"frame:window.set_theme", {{"theme", "dark"}}, ok_null(), {"theme main dark"}},
        {"frame:window.set_theme", {{"theme", "light"}}, ok_null(), {"theme main light"}},
        {"frame:window.set_theme", {{"theme", nullptr}}, ok_null(), {"theme main system"}},
        {"frame:window.set_theme", Json::object(), ok_null(), {"theme main system"}},
        {"frame:window.set_theme", {{"theme", "Dark"}}, text_envelope(bad_theme), {}},
        {"frame:window.set_theme", {{"theme", "system"}}, text_envelope(bad_theme), {}},
        {"frame:window.set_theme", {{"theme", 1}}, text_envelope(bad_theme), {}},
        {"frame:dialog.pick_folder",
         {{"title", "Save into"}, {"defaultPath", "/srv/films"}},
         ok_envelope("/home/user/Downloads"),
         {"pick main title=Save into default=/srv/films"}},
        {"frame:dialog.pick_folder", {{"defaultPath", nullptr}},
         ok_envelope("/home/user/Downloads"), {"pick main title=- default=-"}},
        {"frame:dialog.pick_folder", {{"title", 5}},
         text_envelope("invalid args `title` for command `frame:dialog.pick_folder`: "
                       "expected text"),
         {}},
        {"frame:dialog.pick_folder", {{"defaultPath", Json::array()}},
         text_envelope("invalid args `defaultPath` for command `frame:dialog.pick_folder`: "
                       "expected text"),
         {}},
        {"frame:event.listen", Json::object(),
         text_envelope("command frame:event.listen missing required key event"), {}},
        {"frame:event.unlisten", {{"event", 3}},
         text_envelope("invalid args `event` for command `frame:event.unlisten`: expected text"),
         {}},
        {"frame:event.listen", {{"event", "download_progress"}}, ok_null(), {}},
        {"frame:window.hide", Json::object(),
         text_envelope("Command frame:window.hide not allowed by ACL"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args.dump());
        // Cleared per case so host_steps holds only this call's host actions; envelopes are not
        // cleared and only the last one is read.
        trace->steps.clear();
        EXPECT_EQ(call(c.cmd, c.args), c.envelope);
        std::vector<std::string> host_steps;
        // Replies are filtered out because the target logs them in the same steps list.
        for (const auto& step : trace->steps) {
            if (step != "reply") {
                host_steps.push_back(step);
            }
        }
        EXPECT_EQ(host_steps, c.host_steps);
    }
    // Frame operations, valid or not, are answered by the router and never passed to the command
    // handler.
    EXPECT_TRUE(calls.empty()) << "a frame operation reached the command handler";
}

TEST_F(PageRouterTest, CloseAnswersBeforeTheWindowGoes) {
    EXPECT_EQ(call("frame:window.close", Json::object(), "toast-3"), ok_null());
    // The reply comes before the host closes the window, so the page still gets its answer.
    EXPECT_EQ(trace->steps, (std::vector<std::string>{"reply", "close toast-3"}));
}

TEST_F(PageRouterTest, MessagesOfTheWrongShape) {
    // Anything but an object with a text cmd gets this one refusal.
    const Json bad = text_envelope("invalid command message: expected {cmd, args}");
    EXPECT_EQ(send(Json::array({"list_downloads"})), bad);
    EXPECT_EQ(send(Json{{"args", Json::object()}}), bad);
    EXPECT_EQ(send(Json{{"cmd", 7}}), bad);
    EXPECT_EQ(send(Json()), bad);  // what an unreadable message becomes
    // An args member that is present but not an object is refused separately, naming the command.
    EXPECT_EQ(send(Json{{"cmd", "get_details"}, {"args", Json::array()}}),
              text_envelope("invalid args for command `get_details`: expected an object"));
    EXPECT_TRUE(calls.empty());

    // No args, or null, is an empty object; other members of the message are ignored.
    EXPECT_EQ(send(Json{{"cmd", "list_downloads"}}), std::nullopt);
    EXPECT_EQ(send(Json{{"cmd", "list_downloads"}, {"args", nullptr}, {"id", 1}}), std::nullopt);
    // Both ordinary commands reached the handler unanswered, hence nullopt above.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, Json::object());
    EXPECT_EQ(calls[1].args, Json::object());
}

TEST_F(PageRouterTest, OnlyOurWindowsOnOurPageReachAnything) {
    struct Case {
        std::string label;
        std::string page;
    };
    // Ungranted labels and foreign pages, each tried with an ordinary command, an allowed frame
    // operation, a listen and a refused frame operation.
    const Case refused[] = {
        {"settings", our_page},
        {"Main", our_page},
        {"main", "https://example.com/"},
        {"toast-1", "app://localhost.example.com/index.html"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.label + " " + c.page);
        for (const std::string cmd : {"remove_history", "frame:window.close",
                                      "frame:event.listen", "frame:window.hide"}) {
            // Every one gets the ACL refusal, listen included, so no subscription is recorded.
            EXPECT_EQ(send(Json{{"cmd", cmd}, {"args", {{"event", "x"}}}}, c.label, c.page),
                      text_envelope("Command " + cmd + " not allowed by ACL"));
        }
        EXPECT_FALSE(router.listens(c.label, "x"));
    }
    EXPECT_TRUE(calls.empty());
    // 4 cases × 4 commands = 16 steps, all of them replies.
    EXPECT_EQ(trace->steps.size(), 16u) << "only replies, nothing done";
}

TEST_F(PageRouterTest, CommandsGoToTheHandlerWithTheirReply) {
    // Returns nullopt because the handler keeps the reply instead of answering; extra args pass
    // through untouched.
    EXPECT_EQ(call("get_details", {{"id", "abc"}, {"extra", true}}, "toast-0"), std::nullopt);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].label, "toast-0");
    EXPECT_EQ(calls[0].name, "get_details");
    EXPECT_EQ(calls[0].args, (Json{{"id", "abc"}, {"extra", true}}));
    // The reply carries its command's name.
    EXPECT_EQ(calls[0].reply.command(), "get_details");

    // A copy of the reply answered on another thread still reaches the original target; the
    // rejection object becomes the error, with ok false.
    std::jthread worker([reply = calls[0].reply] {
        reply.reject(Json{{"code", "invalid"}, {"message", "unknown download id"}});
    });
    worker.join();
    ASSERT_EQ(trace->envelopes.size(), 1u);
    EXPECT_EQ(trace->envelopes[0].dump(),
              R"({"ok":false,"error":{"code":"invalid","message":"unknown download id"}})");

    // A router with no command handler answers ordinary commands with "not found" itself.
    PageRouter bare(host);
    bare.route("main", our_page, Json{{"cmd", "list_downloads"}},
               std::make_shared<RecordingTarget>(trace));
    EXPECT_EQ(trace->envelopes.back(), text_envelope("Command list_downloads not found"));
}

TEST_F(PageRouterTest, ListeningCountsSubscriptionsPerWindow) {
    auto listen = [&](const std::string& label, const std::string& event) {
        EXPECT_EQ(call("frame:event.listen", {{"event", event}}, label), ok_null());
    };
    auto unlisten = [&](const std::string& label, const std::string& event) {
        EXPECT_EQ(call("frame:event.unlisten", {{"event", event}}, label), ok_null());
    };
    // Each listen adds one subscription per label and event; listens stays true until as many
    // unlistens have come.
    listen("main", "download_progress");
    listen("main", "download_progress");
    listen("toast-0", "clipboard_link");
    EXPECT_TRUE(router.listens("main", "download_progress"));
    EXPECT_FALSE(router.listens("main", "clipboard_link"));
    EXPECT_FALSE(router.listens("toast-0", "download_progress"));
    EXPECT_TRUE(router.listens("toast-0", "clipboard_link"));

    unlisten("main", "download_progress");
    EXPECT_TRUE(router.listens("main", "download_progress")) << "one subscription is left";
    unlisten("main", "download_progress");
    EXPECT_FALSE(router.listens("main", "download_progress"));
    unlisten("main", "download_progress");  // one too many: harmless
    unlisten("main", "never_listened");
    listen("main", "download_progress");
    EXPECT_TRUE(router.listens("main", "download_progress"));

    router.forget("main");  // a new page in the window
    EXPECT_FALSE(router.listens("main", "download_progress"));
    // forget clears only the named window.
    EXPECT_TRUE(router.listens("toast-0", "clipboard_link"));
}

// A page is told "the same again" only for the payload it got last for that event since it
// began to listen: a page that listened anew, or a new page in the window, gets the text.
TEST_F(PageRouterTest, RepeatsOnlyWhatThePageGotLastSinceItListened) {
    auto frame = [&](const std::string& cmd, const std::string& event) {
        EXPECT_EQ(call(cmd, {{"event", event}}, "main"), ok_null());
    };
    // repeats is false for an event the window is not listening to, whatever the payload.
    EXPECT_FALSE(router.repeats("main", "download_progress", "{}")) << "not listening";
    frame("frame:event.listen", "download_progress");
    frame("frame:event.listen", "clipboard_link");
    struct Step {
        const char* what;
        std::function<void()> before;
        const char* event;
        const char* payload;
        bool repeats;
    };
    const auto none = [] {};
    // Each step may run an action first, then asks whether this payload repeats the last one sent
    // for that event; since each answer depends on the payloads asked before, the order of steps
    // matters.
    const std::vector<Step> steps = {
        {"the first payload", none, "download_progress", R"({"active":0})", false},
        {"the same again", none, "download_progress", R"({"active":0})", true},
        {"and again", none, "download_progress", R"({"active":0})", true},
        {"another event with that text", none, "clipboard_link", R"({"active":0})", false},
        {"a new payload", none, "download_progress", R"({"active":1})", false},
        {"the old one back", none, "download_progress", R"({"active":0})", false},
        {"a second subscription keeps what the page has",
         [&] { frame("frame:event.listen", "download_progress"); }, "download_progress",
         R"({"active":0})", true},
        {"one of two subscriptions ends",
         [&] { frame("frame:event.unlisten", "download_progress"); }, "download_progress",
         R"({"active":0})", true},
        {"the last one ends and the page listens anew",
         [&] {
             // Dropping to zero subscriptions forgets the last payload, so listening anew counts
             // as fresh.
             frame("frame:event.unlisten", "download_progress");
             frame("frame:event.listen", "download_progress");
         },
         "download_progress", R"({"active":0})", false},
        {"a new page in the window",
         [&] {
             // forget drops subscriptions and payloads alike, so the new page must listen again
             // and then gets the text.
             router.forget("main");
             frame("frame:event.listen", "download_progress");
         },
         "download_progress", R"({"active":0})", false},
    };
    for (const auto& step : steps) {
        step.before();
        EXPECT_EQ(router.repeats("main", step.event, step.payload), step.repeats) << step.what;
    }
    // Payloads are kept per window; toast-0 never listened to this event.
    EXPECT_FALSE(router.repeats("toast-0", "download_progress", R"({"active":0})"))
        << "another window";
}

TEST(Reply, TheFirstAnswerCountsAndNoneIsLost) {
    auto trace = std::make_shared<Trace>();
    {
        Reply reply("pause_download", std::make_shared<RecordingTarget>(trace));
        // Copies share one answer: the copy's resolve wins, the original's later reject is
        // dropped, and answered reports true all the same.
        const Reply copy = reply;
        copy.resolve(nullptr);
        reply.reject_text("too late");
        EXPECT_TRUE(reply.answered());
    }
    ASSERT_EQ(trace->envelopes.size(), 1u);
    EXPECT_EQ(trace->envelopes[0].dump(), R"({"ok":true,"value":null})");

    // Dropped unanswered by whoever held it last: the page hears of it.
    { Reply forgotten("media_probe", std::make_shared<RecordingTarget>(trace)); }
    ASSERT_EQ(trace->envelopes.size(), 2u);
    // Destroying the last holder of an unanswered reply sends this text, so the page is not left
    // waiting.
    EXPECT_EQ(trace->envelopes[1], text_envelope("Command media_probe ended without an answer"));
}

// Takes envelopes as text, as the window layer hands them to the page.
class TextTarget final : public ReplyTarget {
  public:
    explicit TextTarget(std::shared_ptr<std::vector<std::string>> texts)
        : texts_(std::move(texts)) {}
    // Keeps the envelope text unparsed so the test can compare bytes.
    void deliver(std::string envelope_json) override {
        texts_->push_back(std::move(envelope_json));
    }

  private:
    std::shared_ptr<std::vector<std::string>> texts_;
};

TEST(Reply, AResultWrittenAsTextReachesThePageAsItStands) {
    // Spacing, escapes and numbers as the command wrote them: never read and written again.
    const std::string list = R"([ {"name": "caf\u00e9.zip", "id": "a"}, 1.50 ])";
    auto texts = std::make_shared<std::vector<std::string>>();
    {
        Reply reply("list_downloads", std::make_shared<TextTarget>(texts));
        reply.resolve_text(list);
        reply.resolve(nullptr);  // too late
    }
    EXPECT_EQ(*texts, (std::vector<std::string>{R"({"ok":true,"value":)" + list + "}"}));

    // Read back, it is the value the command wrote.
    auto trace = std::make_shared<Trace>();
    // Not in a block: the envelope is delivered on resolve_text, not on destruction.
    Reply plain("list_downloads", std::make_shared<RecordingTarget>(trace));
    plain.resolve_text(R"([1,"x"])");
    ASSERT_EQ(trace->envelopes.size(), 1u);
    EXPECT_EQ(trace->envelopes[0], ok_envelope(Json::array({1, "x"})));
}

TEST(Reply, ThreadsRacingToAnswerDeliverOnce) {
    auto trace = std::make_shared<Trace>();
    // Fifty rounds, each with four threads resolving copies of one reply; the jthreads are
    // destroyed, and so joined, before the reply at the end of each round.
    for (int round = 0; round < 50; ++round) {
        Reply reply("cancel_download", std::make_shared<RecordingTarget>(trace));
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([reply, i] { reply.resolve(i); });
        }
    }
    // Exactly one envelope per round: one resolve wins, the rest are dropped, and no "ended
    // without an answer" is added.
    EXPECT_EQ(trace->envelopes.size(), 50u);
}

}  // namespace
}  // namespace quillo::desktop::gui
