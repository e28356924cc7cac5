#include <string>
#include <thread>
#include <vector>

#include "desktop/gui/gtk/tests/gui_fixture.h"

namespace quillo::desktop::gui::test {
namespace {

using ChannelTest = GuiTest;

TEST_F(ChannelTest, CommandRepliesReachThePageInEveryForm) {
    // "echo" answers from a worker thread, the way the dispatch answers from its tasks.
    std::vector<std::jthread> workers;
    responders["echo"] = [&](PageCall& call) {
        workers.emplace_back([call] {
            const std::string how = call.args.value("how", "");
            if (how == "resolve") {
                call.reply.resolve(Json{{"label", call.label}, {"id", call.args["id"]}});
            } else if (how == "ordered") {
                call.reply.resolve(Json{{"zulu", 1}, {"alpha", {{"mike", true}, {"bravo", nullptr}}},
                                        {"kilo", Json::array({"c", "a"})}, {"echo", "18446744073709551615"}});
            } else if (how == "reject") {
                call.reply.reject(Json{{"code", "invalid"}, {"message", "unknown download id"}});
            } else if (how == "text") {
                call.reply.reject_text("command echo missing required key id");
            } else if (how == "bytes") {
                // A name from a server need not be UTF-8; the page still gets an answer.
                call.reply.resolve(std::string("film\xff.webm"));
            }
            // Otherwise the call is dropped unanswered.
        });
    };
    open(main_spec());
    struct Case {
        std::string how;
        Json envelope;
    };
    const Case cases[] = {
        {"resolve", ok_envelope(Json{{"label", "main"}, {"id", "d1"}})},
        {"reject", error_envelope(Json{{"code", "invalid"}, {"message", "unknown download id"}})},
        {"text", text_envelope("command echo missing required key id")},
        {"bytes", ok_envelope("film\xef\xbf\xbd.webm")},
        {"drop", text_envelope("Command echo ended without an answer")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        EXPECT_EQ(page_calls("main", "echo", {{"how", c.how}, {"id", "d1"}}), c.envelope);
    }
    // Key order, nesting and 64-bit numbers as text survive the trip to the page: its records
    // rely on their order.
    EXPECT_EQ(page_calls("main", "echo", {{"how", "ordered"}}).dump(),
              R"({"ok":true,"value":{"zulu":1,"alpha":{"mike":true,"bravo":null},)"
              R"("kilo":["c","a"],"echo":"18446744073709551615"}})");
}

TEST_F(ChannelTest, RepliesStayRecordsAfterThePagesObjectsAreCollected) {
    responders["echo"] = [](PageCall& call) { call.reply.resolve(Json{{"n", call.args["n"]}}); };
    open(main_spec());
    EXPECT_EQ(page_calls("main", "echo", {{"n", 1}}), ok_envelope(Json{{"n", 1}}));
    // The page keeps no reference of its own to the message handler, so a collection of its
    // objects may take the handler's script object; what the window layer put on it must
    // survive that, or every later reply reaches the page as bare text.
    page_does("main", Json{{"do", "churn"}});
    wait_posted("main", "churned");
    EXPECT_EQ(page_calls("main", "echo", {{"n", 2}}), ok_envelope(Json{{"n", 2}}));
}

TEST_F(ChannelTest, FrameOperationsAndRefusalsThroughTheRealChannel) {
    open(main_spec());
    gboolean dark = FALSE;
    auto prefers_dark = [&] {
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        return dark != FALSE;
    };
    const bool system_dark = prefers_dark();

    EXPECT_EQ(page_calls("main", "frame:window.set_theme", {{"theme", "dark"}}),
              ok_envelope(nullptr));
    EXPECT_TRUE(prefers_dark());
    EXPECT_EQ(page_calls("main", "frame:window.set_theme", {{"theme", nullptr}}),
              ok_envelope(nullptr));
    EXPECT_EQ(prefers_dark(), system_dark);

    const struct {
        std::string cmd;
        Json args;
        Json envelope;
    } refusals[] = {
        {"frame:window.set_theme", {{"theme", "sepia"}},
         text_envelope("invalid args `theme` for command `frame:window.set_theme`: expected "
                       "\"light\", \"dark\" or null")},
        {"frame:window.hide", Json::object(),
         text_envelope("Command frame:window.hide not allowed by ACL")},
        {"frame:dialog.save", Json::object(),
         text_envelope("Command frame:dialog.save not allowed by ACL")},
        {"list_downloads", Json::object(), ok_envelope(nullptr)},  // the test's handler
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.cmd);
        EXPECT_EQ(page_calls("main", r.cmd, r.args), r.envelope);
    }
    EXPECT_EQ(gui().is_visible("main"), true);
    EXPECT_EQ(posted("main", "frame:window.hide").size(), 0u);
}

TEST_F(ChannelTest, AWindowOutsideTheGrantReachesNothing) {
    WindowSpec stray = main_spec();
    stray.label = "settings";
    stray.title = "Stray window";
    ASSERT_TRUE(gui().create_window(stray));
    ASSERT_TRUE(gui().show("settings"));
    WebKitWebView* view = gtk().web_view("settings");
    // The test page puts a refusal into its title, the one thing it can still do.
    ASSERT_TRUE(spin_until([&] {
        const char* title = webkit_web_view_get_title(view);
        return title != nullptr && std::string(title).starts_with("Command");
    }));
    EXPECT_STREQ(webkit_web_view_get_title(view), "Command hello not allowed by ACL");
    EXPECT_TRUE(posted("settings", "hello").empty());
}

TEST_F(ChannelTest, EventsReachOnlyListeningPages) {
    open(main_spec());
    open(toast_spec(0));
    auto listen = [&](const std::string& label, const std::string& event) {
        EXPECT_EQ(page_calls(label, "frame:event.listen", {{"event", event}}),
                  ok_envelope(nullptr));
    };
    listen("main", "download_progress");
    listen("main", "video_link");
    listen("toast-0", "video_link");
    auto seen = [&](const std::string& label) {
        std::vector<std::string> names;
        for (const auto& e : posted(label, "event_seen")) {
            names.push_back(e["name"].get<std::string>() + " " + e["payloadJson"].get<std::string>());
        }
        return names;
    };

    // From another thread, as the ticker emits. video_link goes last to both windows: when
    // it has arrived, anything emitted before it has arrived too.
    std::jthread([&] {
        gui().emit("download_progress", Json{{"items", Json::array()}, {"totalSpeed", 0}, {"active", 0}});
        gui().emit("clipboard_link", "https://example.com/a.zip");
        gui().emit_to("toast-0", "download_progress", Json{{"active", 9}});
        gui().emit("video_link", "https://video.example/watch?v=1");
    }).join();
    ASSERT_TRUE(spin_until([&] { return seen("main").size() >= 2 && seen("toast-0").size() >= 1; }));
    EXPECT_EQ(seen("main"),
              (std::vector<std::string>{
                  R"(download_progress {"items":[],"totalSpeed":0,"active":0})",
                  R"(video_link "https://video.example/watch?v=1")"}));
    EXPECT_EQ(seen("toast-0"),
              (std::vector<std::string>{R"(video_link "https://video.example/watch?v=1")"}));

    EXPECT_EQ(page_calls("main", "frame:event.unlisten", {{"event", "download_progress"}}),
              ok_envelope(nullptr));
    gui().emit("download_progress", Json{{"active", 1}});
    gui().emit_to("main", "video_link", "second");
    ASSERT_TRUE(spin_until([&] { return seen("main").size() >= 3; }));
    EXPECT_EQ(seen("main").back(), R"(video_link "second")");
    EXPECT_EQ(seen("main").size(), 3u);
}

// A payload the page got last for that event reaches it as the event's name alone; one that
// differs, or the first after the page listened anew, as the text.
TEST_F(ChannelTest, ARepeatedPayloadReachesThePageAsTheNameAlone) {
    open(main_spec());
    auto frame = [&](const std::string& cmd, const std::string& event) {
        EXPECT_EQ(page_calls("main", cmd, {{"event", event}}), ok_envelope(nullptr));
    };
    frame("frame:event.listen", "download_progress");
    const Json idle = {{"items", Json::array()}, {"totalSpeed", 0}, {"active", 0}};
    const Json busy = {{"items", Json::array()}, {"totalSpeed", 0}, {"active", 1}};
    gui().emit("download_progress", idle);
    gui().emit("download_progress", idle);
    gui().emit("download_progress", busy);
    gui().emit("download_progress", busy);
    wait_posted("main", "event_seen", 4);
    frame("frame:event.unlisten", "download_progress");
    frame("frame:event.listen", "download_progress");
    gui().emit("download_progress", busy);
    wait_posted("main", "event_seen", 5);
    std::vector<std::string> seen;
    for (const auto& e : posted("main", "event_seen")) {
        seen.push_back(e.value("payloadJson", std::string("(the same)")));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"items":[],"totalSpeed":0,"active":0})",
                                              "(the same)",
                                              R"({"items":[],"totalSpeed":0,"active":1})",
                                              "(the same)",
                                              R"({"items":[],"totalSpeed":0,"active":1})"}));
}

// Names and texts from downloads travel inside the event: they reach the page as the text that
// was sent, however much they look like script, and bytes that are not UTF-8 are replaced.
TEST_F(ChannelTest, EventTextsReachThePageAsSent) {
    open(main_spec());
    EXPECT_EQ(page_calls("main", "frame:event.listen", {{"event", "clipboard_link"}}),
              ok_envelope(nullptr));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(a"); window.hacked = 1; ("b)", R"("a\"); window.hacked = 1; (\"b")"},
        {"back\\slash </script><b>x</b>", R"("back\\slash </script><b>x</b>")"},
        {"line\xe2\x80\xa8separator\nand newline", "\"line\xe2\x80\xa8separator\\nand newline\""},
        {"caf\xc3\xa9 \xf0\x9f\x93\xa6", "\"caf\xc3\xa9 \xf0\x9f\x93\xa6\""},
        {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
    };
    for (const auto& [text, sent] : cases) {
        gui().emit("clipboard_link", text);
    }
    wait_posted("main", "event_seen", cases.size());
    const std::vector<Json> seen = posted("main", "event_seen");
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i]["name"], "clipboard_link");
        EXPECT_EQ(seen[i]["payloadJson"], cases[i].second) << i;
    }
}

TEST_F(ChannelTest, NavigationStaysOnOurPage) {
    open(main_spec());
    EXPECT_EQ(page_calls("main", "frame:event.listen", {{"event", "video_link"}}),
              ok_envelope(nullptr));

    page_does("main", Json{{"do", "navigate"}, {"href", "http://127.0.0.1:8123/elsewhere"}});
    ASSERT_TRUE(spin_until([&] { return !refused.empty(); }));
    EXPECT_EQ(refused[0], (std::pair<std::string, std::string>{"main", "http://127.0.0.1:8123/elsewhere"}));
    EXPECT_EQ(page_report("main")["href"], "app://localhost/index.html");

    // A new window, as a link with a target opens it, is refused too.
    page_does("main", Json{{"do", "cover_link"}, {"href", "app://localhost/index.html"}});
    wait_posted("main", "cover_ready");
    ASSERT_TRUE(gui().focus("main"));
    run("xdotool mousemove --window " + std::to_string(xid("main")) + " 550 350 click 1");
    ASSERT_TRUE(spin_until([&] { return refused.size() >= 2; }));
    EXPECT_EQ(refused[1], (std::pair<std::string, std::string>{"main", "app://localhost/index.html"}));
    EXPECT_EQ(gui().window_labels(), std::vector<std::string>{"main"});

    // Our own origin is fine, and any path on it is the document; the new page starts
    // without the old page's subscriptions.
    page_does("main", Json{{"do", "navigate"}, {"href", "app://localhost/downloads/deep/path"}});
    wait_posted("main", "hello", 2);
    EXPECT_EQ(posted("main", "hello")[1]["href"], "app://localhost/downloads/deep/path");
    gui().emit("video_link", "not for the new page");
    EXPECT_EQ(page_report("main")["href"], "app://localhost/downloads/deep/path");
    EXPECT_TRUE(posted("main", "event_seen").empty());
}

TEST_F(ChannelTest, InjectedInlineScriptIsBlocked) {
    open(main_spec());
    page_does("main", Json{{"do", "inject"}});
    wait_posted("main", "violation");
    EXPECT_TRUE(posted("main", "violation")[0]["directive"].get<std::string>().starts_with("script-src"));
    const Json facts = page_report("main");
    EXPECT_EQ(facts["injectedRan"], "undefined");
    EXPECT_EQ(facts["inlineRan"], "undefined");
}

TEST_F(ChannelTest, RepliesToAClosedWindowGoNowhere) {
    std::optional<Reply> held;
    responders["slow"] = [&](PageCall& call) { held = call.reply; };
    open(main_spec());
    open(toast_spec(0));
    page_does("toast-0", Json{{"do", "call"}, {"cmd", "slow"}, {"args", Json::object()}});
    ASSERT_TRUE(spin_until([&] { return held.has_value(); }));
    ASSERT_TRUE(gui().close("toast-0"));
    std::jthread([reply = *held] { reply.resolve("late"); }).join();
    held.reset();
    // The other window is untouched and still talks.
    EXPECT_EQ(page_report("main")["href"], "app://localhost/index.html");
    EXPECT_TRUE(posted("toast-0", "result").empty());
}

}  // namespace
}  // namespace quillo::desktop::gui::test
