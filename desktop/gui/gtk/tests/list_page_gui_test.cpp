// The program's own page in the real window, driven by the pointer and keys of the test's
// display: what only WebKitGTK can tell, the system clipboard and the web view's question box.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/config/config.h"
#include "desktop/config/page_files.h"
#include "desktop/gui/gtk/tests/gui_fixture.h"

namespace quillo::desktop::gui::test {
namespace {

class EmbeddedPage final : public AssetSource {
  public:
    std::optional<Asset> find(std::string_view path) const override {
        const auto files = config::page_files();
        const auto it = std::ranges::find(files, path, &config::PageFile::path);
        if (it == files.end()) {
            return std::nullopt;
        }
        return asset(*it);
    }
    Asset document() const override { return asset(config::page_file_for("/index.html")); }

  private:
    static Asset asset(const config::PageFile& file) {
        return Asset{std::string(file.mime_type), std::make_shared<const std::string>(file.bytes)};
    }
};

Json download(int index, const std::string& name, const std::string& state) {
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(index);
    return Json{{"id", id},
                {"url", "https://files.example.com/pub/" + name},
                {"host", "files.example.com"},
                {"name", name},
                {"state", state},
                {"reason", nullptr},
                {"destDir", "/home/user/Downloads"},
                {"finalPath", nullptr},
                {"total", "52428800"},
                {"durable", "52428800"},
                {"priority", "normal"},
                {"rateLimit", nullptr},
                {"attempts", 0},
                {"sha256", nullptr},
                {"createdAt", 1'765'000'000'000 - index * 3'600'000},
                {"updatedAt", 1'765'000'000'000 - index * 3'600'000}};
}

Json settings_view() {
    return Json{{"globalLimit", nullptr},
                {"maxActive", 3},
                {"defaultDir", "/home/user/Downloads"},
                {"maxConnections", 8},
                {"adaptive", false},
                {"version", "0.19.0"},
                {"schedule",
                 {{"enabled", false},
                  {"start", "01:00"},
                  {"stop", "07:00"},
                  {"days", {true, true, true, true, true, true, true}}}},
                {"scheduleOpen", true},
                {"autoUpdate", true},
                {"autostart", true},
                {"showOnHandoff", false},
                {"showOnError", true},
                {"extensionSeen", true},
                {"notifyDone", true},
                {"sortByType", true},
                {"watchClipboard", true},
                {"whenDone", "nothing"}};
}

class ListPageTest : public GuiTest {
  protected:
    std::shared_ptr<const AssetSource> page_assets() const override {
        return std::make_shared<EmbeddedPage>();
    }
    std::string page_policy() const override { return config::served_content_security_policy(); }

    void SetUp() override {
        // Xvfb has no GPU: frames that WebKit composites never reach a capture of the screen,
        // which then shows an empty window. The web process reads this when it starts.
        g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
        GuiTest::SetUp();
        responders["list_downloads"] = [this](PageCall& call) { call.reply.resolve(list); };
        responders["get_settings"] = [](PageCall& call) { call.reply.resolve(settings_view()); };
    }

    void TearDown() override {
        GuiTest::TearDown();
        g_unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    }

    // Opens the main window and waits until its table shows the list.
    void open_list() {
        ASSERT_TRUE(gui().create_window(main_spec()));
        ASSERT_TRUE(gui().show("main"));
        ASSERT_TRUE(spin_until([&] { return mapped("main"); }));
        ASSERT_TRUE(spin_until([&] {
            return evaluate("document.querySelectorAll('tbody tr[data-state]').length") ==
                   Json(list.size());
        })) << "the page did not draw its list";
        // Rows fade in; the pointer should meet them where they stay.
        ASSERT_TRUE(still());
    }

    // Whether every animation of the page comes to its end.
    bool still() {
        return spin_until([&] {
            return evaluate("document.getAnimations().filter(a => a.playState === 'running').length") ==
                   Json(0);
        });
    }

    // The value of a script in the page, as JSON (null when it fails).
    Json evaluate(const std::string& script) {
        struct Result {
            bool done = false;
            Json value;
        } result;
        webkit_web_view_evaluate_javascript(
            gtk().web_view("main"), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* async, gpointer data) {
                auto* out = static_cast<Result*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), async, &error);
                if (value != nullptr) {
                    char* json = jsc_value_to_json(value, 0);
                    out->value = json != nullptr ? Json::parse(json, nullptr, false) : Json();
                    g_free(json);
                    g_object_unref(value);
                }
                g_clear_error(&error);
                out->done = true;
            },
            &result);
        EXPECT_TRUE(spin_until([&] { return result.done; }));
        return result.value;
    }

    // Moves the display's pointer to the middle of the first element that `selector` finds
    // (with `text` in it, when given) and clicks `button` there.
    void click(const std::string& selector, int button = 1, const std::string& text = "") {
        const Json box = evaluate("(() => { const e = [...document.querySelectorAll(" + Json(selector).dump() +
                                  ")].find(e => e.textContent.includes(" + Json(text).dump() +
                                  ")); const r = e?.getBoundingClientRect();"
                                  " return r ? [r.x + r.width / 2, r.y + r.height / 2] : null; })()");
        ASSERT_TRUE(box.is_array()) << "nothing on the page is " << selector << " " << text;
        run("xdotool mousemove --window " + std::to_string(xid("main")) + " " +
            std::to_string(box[0].get<double>()) + " " + std::to_string(box[1].get<double>()) +
            " click " + std::to_string(button));
        settle();
    }

    // Whether the page comes to show an element `selector` finds (with `text` in it, when
    // given): what the display sent reaches the page in its own time.
    bool shows(const std::string& selector, const std::string& text = "") {
        const std::string script = "[...document.querySelectorAll(" + Json(selector).dump() +
                                   ")].some(e => e.textContent.includes(" + Json(text).dump() + "))";
        return spin_until([&] { return evaluate(script) == Json(true); }, 10s);
    }

    // A key of the display's keyboard. The page cannot answer while it asks a question, so
    // `settle` is off for a key that makes it ask.
    void key(const std::string& name, bool then_settle = true) {
        run("xdotool key --clearmodifiers " + name);
        if (then_settle) {
            settle();
        }
    }

    // Lets the window take in what the display sent it.
    void settle() {
        gdk_display_sync(gdk_display_get_default());
        evaluate("new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(1))))");
    }

    std::optional<std::string> clipboard_text() {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        struct Result {
            bool done = false;
            std::optional<std::string> text;
        } result;
        gtk_clipboard_request_text(
            clipboard,
            [](GtkClipboard*, const gchar* text, gpointer data) {
                auto* out = static_cast<Result*>(data);
                if (text != nullptr) {
                    out->text = text;
                }
                out->done = true;
            },
            &result);
        EXPECT_TRUE(spin_until([&] { return result.done; }));
        return result.text;
    }

    Json list = Json::array({download(1, "song.flac", "completed"), download(2, "old.iso", "paused")});
};

TEST_F(ListPageTest, CopyLinkFromTheRowMenuReachesTheSystemClipboard) {
    open_list();
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    click("tr[data-state=paused] td.name", 3);
    ASSERT_TRUE(shows(".context-menu")) << "the right-click opened no menu";
    ASSERT_TRUE(still());
    wait_drawn(GTK_WIDGET(gtk().web_view("main")));
    window_shot("main", "row-menu");
    click(".context-menu button", 1, "Copy link");
    EXPECT_EQ(evaluate("document.querySelector('.notice')?.textContent ?? null"), Json())
        << "the copy failed";
    EXPECT_TRUE(spin_until([&] { return clipboard_text() == list[1]["url"].get<std::string>(); }))
        << "clipboard: " << clipboard_text().value_or("(none)");
}

struct Question {
    std::string message;
    bool confirm = false;
};

// Answers the web view's questions as the user would in its box, and keeps what they asked.
struct QuestionAnswerer {
    explicit QuestionAnswerer(WebKitWebView* view, bool answer) : view(view), answer(answer) {
        handler = g_signal_connect(
            view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
                auto* self = static_cast<QuestionAnswerer*>(data);
                const bool confirm = webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM;
                self->asked.push_back({webkit_script_dialog_get_message(dialog), confirm});
                if (confirm) {
                    webkit_script_dialog_confirm_set_confirmed(dialog, self->answer ? TRUE : FALSE);
                }
                return TRUE;
            }),
            this);
    }
    ~QuestionAnswerer() { g_signal_handler_disconnect(view, handler); }
    QuestionAnswerer(const QuestionAnswerer&) = delete;
    QuestionAnswerer& operator=(const QuestionAnswerer&) = delete;

    WebKitWebView* view;
    bool answer;
    gulong handler = 0;
    std::vector<Question> asked;
};

TEST_F(ListPageTest, DeleteAsksInTheWebViewsOwnQuestionBox) {
    open_list();
    for (const bool answer : {false, true}) {
        SCOPED_TRACE(answer ? "OK" : "Cancel");
        QuestionAnswerer answerer(gtk().web_view("main"), answer);
        const auto removed_before = posted("main", "remove_history").size();
        click("tr[data-state=paused] td.name");
        ASSERT_TRUE(shows(".sel-count", "1 selected"));
        key("Delete", false);
        ASSERT_TRUE(spin_until([&] { return !answerer.asked.empty(); })) << "nothing was asked";
        ASSERT_EQ(answerer.asked.size(), 1u);
        EXPECT_TRUE(answerer.asked[0].confirm);
        EXPECT_EQ(answerer.asked[0].message, "Delete 1 download? The file is permanently deleted from your PC.");
        if (answer) {
            wait_posted("main", "remove_history", removed_before + 1);
            EXPECT_EQ(posted("main", "remove_history").back(), (Json{{"ids", {list[1]["id"]}}}));
        } else {
            settle();
            EXPECT_EQ(posted("main", "remove_history").size(), removed_before);
            key("Escape");
        }
    }
}

TEST_F(ListPageTest, TheWebViewsOwnBoxTakesTheAnswerFromTheKeyboard) {
    open_list();
    click("tr[data-state=paused] td.name");
    ASSERT_TRUE(shows(".sel-count", "1 selected"));
    // Only watches: WebKit's own box then asks the user, drawn over the page.
    bool asked = false;
    WebKitWebView* view = gtk().web_view("main");
    const gulong handler = g_signal_connect(
        view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return FALSE;
        }),
        &asked);
    key("Delete", false);
    ASSERT_TRUE(spin_until([&] { return asked; })) << "nothing was asked";
    wait_drawn(GTK_WIDGET(view));
    window_shot("main", "delete-question");
    EXPECT_TRUE(posted("main", "remove_history").empty()) << "deleted before the answer";
    // Return presses the box's default button, OK.
    key("Return", false);
    wait_posted("main", "remove_history");
    EXPECT_EQ(posted("main", "remove_history").back(), (Json{{"ids", {list[1]["id"]}}}));
    g_signal_handler_disconnect(view, handler);
}

}  // namespace
}  // namespace quillo::desktop::gui::test
