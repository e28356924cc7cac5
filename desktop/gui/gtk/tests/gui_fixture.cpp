/*
 * Serves a fixed test page (HTML, stylesheet and a driving script) from memory and builds the GTK
 * GUI around it, recording every page command by window label and name. The page's script loops on
 * a "next" command whose reply the fixture parks per window, so page_does answers that parked
 * reply with an action and page_calls turns an action into a parsed result envelope. Refused
 * navigations and window events are recorded as well. All waiting spins the GLib main context
 * until a condition holds or a time budget runs out. The remaining helpers reach the X server for
 * window ids, close requests, clicks and screenshots.
 */
#include "desktop/gui/gtk/tests/gui_fixture.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <array>
#include <cstdio>

namespace quillo::desktop::gui::test {

namespace {

// The inline script is a probe: facts() reports window.inlineRan, so a test can tell whether the
// policy from page_policy() let inline script run; the stylesheet and module load from paths
// TestAssets serves.
constexpr const char* index_html = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillo window test</title>
<link rel="stylesheet" crossorigin href="/assets/test.css">
<script type="module" crossorigin src="/assets/test.js"></script>
</head>
<body>
<script>window.inlineRan = true;</script>
<main><h1>Brastow Downloader</h1><p id="size"></p><p>A page served by the app scheme.</p></main>
<div class="card"><strong>Download complete</strong><span>film.webm &middot; 1.2 GB</span></div>
</body>
</html>
)";

// The toast-mode rules apply only when the script sees a #toast= fragment; a.cover spans the whole
// viewport, so a click at any point of the window lands on the link that cover_link adds.
constexpr const char* test_css = R"(html, body { margin: 0; height: 100%; }
body { background: rgb(31, 111, 235); color: #fff; font: 18px system-ui, sans-serif; }
main { padding: 24px 32px; }
.card { display: none; }
html.toast-mode, html.toast-mode body { background: transparent; }
html.toast-mode body { box-sizing: border-box; padding: 4px; overflow: hidden; }
html.toast-mode main { display: none; }
html.toast-mode .card {
  display: flex; flex-direction: column; justify-content: center; gap: 8px;
  box-sizing: border-box; height: 100%; padding: 20px;
  border-radius: 16px; background: rgb(45, 51, 59); color: #e6edf3;
}
a.cover { position: fixed; inset: 0; display: block; }
)";

// The page looks the handler up at every call and never holds it, as the application's page does.
constexpr const char* test_js = R"(const post = (cmd, args = {}) => window.webkit.messageHandlers.quillo.postMessage({ cmd, args });
if (location.hash.startsWith('#toast=')) document.documentElement.classList.add('toast-mode');
window.__quilloEvent = (name, payloadJson) => { post('event_seen', { name, payloadJson }); };
window.addEventListener('focus', () => { post('focused'); });
window.addEventListener('blur', () => { post('blurred'); });
window.addEventListener('keydown', (e) => { post('key', { key: e.key }); });
// A window that takes over this document at another fragment starts it anew, as a new page.
window.addEventListener('hashchange', () => { drive(); });
let drives = 0;
document.addEventListener('securitypolicyviolation', (e) => {
  post('violation', { directive: e.effectiveDirective });
});
function storage() {
  try { localStorage.setItem('br-test', 'kept'); return localStorage.getItem('br-test'); }
  catch (e) { return 'failed: ' + e; }
}
function facts() {
  return { width: innerWidth, height: innerHeight, href: location.href,
           inlineRan: typeof window.inlineRan, injectedRan: typeof window.injectedRan,
           storage: storage(), background: getComputedStyle(document.body).backgroundColor,
           drives };
}
document.getElementById('size').textContent = `${innerWidth} x ${innerHeight}`;
async function drive() {
  drives += 1;
  const hello = await post('hello', facts());
  if (!hello.ok) { document.title = hello.text; return; }
  requestAnimationFrame(() => requestAnimationFrame(() => post('painted')));
  for (;;) {
    const next = await post('next');
    if (!next.ok) { document.title = String(next.text); return; }
    const action = next.value;
    if (action.do === 'call') {
      const envelope = await post(action.cmd, action.args);
      // As text: an object would lose its key order on the way back.
      await post('result', { cmd: action.cmd, envelope: JSON.stringify(envelope) });
    } else if (action.do === 'report') {
      await post('report', facts());
    } else if (action.do === 'navigate') {
      location.href = action.href;
    } else if (action.do === 'inject') {
      const script = document.createElement('script');
      script.textContent = 'window.injectedRan = true;';
      document.body.append(script);
    } else if (action.do === 'cover_link') {
      const link = document.createElement('a');
      link.className = 'cover';
      link.href = action.href;
      link.target = '_blank';
      document.body.append(link);
      requestAnimationFrame(() => requestAnimationFrame(() => post('cover_ready')));
    } else if (action.do === 'churn') {
      // A long-running page's garbage in a moment: enough for full collections of its heap.
      for (let round = 0; round < 8; round++) {
        let junk = [];
        for (let i = 0; i < 200000; i++) junk.push({ i });
        for (let i = 0; i < 32; i++) junk.push(new ArrayBuffer(1 << 20));
        junk = null;
      }
      await post('churned');
    }
  }
}
drive();
)";

// Copies the text once into a shared string and pairs it with its MIME type.
Asset text_asset(const char* mime, const char* text) {
    return Asset{mime, std::make_shared<const std::string>(text)};
}

}  // namespace

// Keys are absolute paths, exactly as the page requests them.
TestAssets::TestAssets() {
    files_.emplace("/index.html", text_asset("text/html", index_html));
    files_.emplace("/assets/test.css", text_asset("text/css", test_css));
    files_.emplace("/assets/test.js", text_asset("text/javascript", test_js));
}

// Any path not inserted by the constructor, such as /elsewhere, gives nullopt.
std::optional<Asset> TestAssets::find(std::string_view path) const {
    const auto it = files_.find(path);
    if (it == files_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// at() cannot throw here, since the constructor always inserts /index.html.
Asset TestAssets::document() const {
    return files_.at("/index.html");
}

// Builds a new asset set on each call; SetUp calls it once per test.
std::shared_ptr<const AssetSource> GuiTest::page_assets() const {
    return std::make_shared<TestAssets>();
}

std::string GuiTest::page_policy() const {
    return test_policy;
}

// Order matters: the config must be complete before create_gtk_gui, and the handlers are installed
// before any window exists, so a page's first hello is never missed. A fatal assertion here ends
// SetUp and gtest then skips the test body.
void GuiTest::SetUp() {
    GtkGuiConfig config;
    config.assets = page_assets();
    config.content_security_policy = page_policy();
    config.console_to_stdout = true;
    // Appended in the order the GUI refuses, so tests can index refused[0], refused[1].
    config.on_refused_navigation = [this](std::string_view label, std::string_view uri) {
        refused.emplace_back(std::string(label), std::string(uri));
    };
    auto gui = create_gtk_gui(std::move(config));
    ASSERT_TRUE(gui) << gui_error_text(gui.error());
    gui_ = std::move(*gui);
    // gtk() relies on this downcast for the web view and GtkWindow lookups used by xid, mapped and
    // the shot helpers.
    gtk_ = dynamic_cast<GtkGui*>(gui_.get());
    ASSERT_NE(gtk_, nullptr);

    // Every event is recorded before the optional hook decides; with no hook the answer is
    // proceed.
    gui_->set_window_event_handler([this](const WindowEvent& event) {
        window_events.push_back(event);
        return on_window_event ? on_window_event(event) : EventAnswer::proceed;
    });
    // A "next" is never recorded in posted_: its reply is parked until page_does resolves it, and
    // a newer "next" from the same label replaces the one parked.
    gui_->set_command_handler([this](PageCall call) {
        if (call.name == "next") {
            next_[call.label] = call.reply;
            return;
        }
        // Without this reset, page_does could resolve a reply belonging to the unloaded page, and
        // the new page would never get its action.
        if (call.name == "hello") {
            // A new page: what the old one waited for is void.
            next_[call.label].reset();
        }
        // Recorded before any responder runs, so the record exists even when a responder holds the
        // reply or answers later from another thread.
        posted_[call.label][call.name].push_back(call.args);
        // The responder gets the call by reference and owns the answer: it may resolve, reject,
        // keep the reply or never answer.
        if (const auto it = responders.find(call.name); it != responders.end()) {
            it->second(call);
            return;
        }
        // The default answer lets event_seen, result and report posts complete so the page loop
        // carries on; it is also why an unhandled command such as list_downloads yields
        // ok_envelope(nullptr).
        call.reply.resolve(nullptr);
    });
}

// Parked replies are dropped before the GUI they came from is destroyed.
void GuiTest::TearDown() {
    next_.clear();
    gui_.reset();
    // Let the web processes see their views go before the next test's start.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// The timer only flips a flag on the stack; because g_main_context_iteration blocks until some
// source fires, the timer also guarantees a wake-up once the budget ends.
bool GuiTest::spin_until(const std::function<bool()>& done, std::chrono::milliseconds budget) {
    bool expired = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(budget.count()),
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    // done() is checked before each blocking iteration; e.g. with a 2000 ms budget and no
    // progress, the loop ends when the timer fires.
    while (!done() && !expired) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // A fired timer has already removed itself through G_SOURCE_REMOVE, so only a pending one is
    // removed; this also stops it from writing to expired after return.
    if (!expired) {
        g_source_remove(timer);
    }
    // Re-checked so a condition met on the final iteration still counts as success.
    return done();
}

WindowSpec GuiTest::main_spec() {
    return {"main", "index.html", "Quillo main window", {1100, 700}, Size{720, 460},
            WindowKind::normal};
}

// The last digits of the id are overwritten by n: for n = 12, digits "12" replaces the final two
// zeros, giving label "toast-12" and fragment #toast=5f0c2a64-8d5e-4bb8-9d43-000000000012, which
// turns on toast mode in the script.
WindowSpec GuiTest::toast_spec(int n) {
    std::string id = "5f0c2a64-8d5e-4bb8-9d43-000000000000";
    const std::string digits = std::to_string(n);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return WindowSpec{
        "toast-" + digits, "index.html#toast=" + id, "Download complete", {380, 176}, {},
        WindowKind::toast};
}

// Returns the hello facts only once the page has also parked its first "next", so a following
// page_does can act at once.
Json GuiTest::open(const WindowSpec& spec, bool shown) {
    EXPECT_TRUE(gui().create_window(spec));
    if (shown) {
        EXPECT_TRUE(gui().show(spec.label));
    }
    wait_posted(spec.label, "hello");
    EXPECT_TRUE(spin_until([&] { return next_[spec.label].has_value(); }));
    return posted(spec.label, "hello").back();
}

// The slot is cleared before resolving, so the next page_does waits for the page's fresh "next"
// instead of reusing a spent reply.
void GuiTest::page_does(const std::string& label, Json action) {
    ASSERT_TRUE(spin_until([&] { return next_[label].has_value(); }))
        << "the page of " << label << " is not waiting for an action";
    Reply reply = *next_[label];
    next_[label].reset();
    reply.resolve(std::move(action));
}

// The result count before the action tells the new result apart from earlier ones; a fatal failure
// inside page_does or wait_posted ends only that helper, so the size check below is what returns
// null on a timeout.
Json GuiTest::page_calls(const std::string& label, const std::string& cmd, const Json& args) {
    const std::size_t before = posted(label, "result").size();
    page_does(label, Json{{"do", "call"}, {"cmd", cmd}, {"args", args}});
    wait_posted(label, "result", before + 1);
    const std::vector<Json> results = posted(label, "result");
    if (results.size() <= before) {
        return nullptr;
    }
    const Json result = results.back();
    EXPECT_EQ(result["cmd"], cmd);
    // The page sends the envelope as JSON text, and it is parsed back here.
    return Json::parse(result["envelope"].get<std::string>());
}

// Same pattern as page_calls; a missing report gives an empty Json.
Json GuiTest::page_report(const std::string& label) {
    const std::size_t before = posted(label, "report").size();
    page_does(label, Json{{"do", "report"}});
    wait_posted(label, "report", before + 1);
    const std::vector<Json> reports = posted(label, "report");
    return reports.size() > before ? reports.back() : Json();
}

// Returns a copy, empty for an unknown label or command name, so callers can keep it while the
// handler appends more.
std::vector<Json> GuiTest::posted(const std::string& label, const std::string& name) const {
    const auto window = posted_.find(label);
    if (window == posted_.end()) {
        return {};
    }
    const auto calls = window->second.find(name);
    return calls == window->second.end() ? std::vector<Json>{} : calls->second;
}

// A timeout records a fatal failure that ends only this helper; callers continue and must check
// what they read.
void GuiTest::wait_posted(const std::string& label, const std::string& name, std::size_t count) {
    ASSERT_TRUE(spin_until([&] { return posted(label, name).size() >= count; }))
        << label << " did not post " << name << " " << count << " time(s)";
}

// Gives 0 when there is no such window or it has no GdkWindow yet.
unsigned long GuiTest::xid(const std::string& label) {
    GtkWindow* window = gtk().gtk_window(label);
    if (window == nullptr) {
        return 0;
    }
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk == nullptr ? 0 : GDK_WINDOW_XID(gdk);
}

bool GuiTest::mapped(const std::string& label) {
    GtkWindow* window = gtk().gtk_window(label);
    return window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window));
}

// Builds the WM_DELETE_WINDOW client message a window manager sends on close, with 32-bit data;
// the flush sends it now, before the caller starts spinning.
void GuiTest::send_close_request(unsigned long window) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Runs the command through the shell and collects its standard output in chunks of at most 255
// characters; the exit status is ignored, and a failed popen gives an empty string.
std::string GuiTest::run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
            output += buffer.data();
        }
        pclose(pipe);
    }
    return output;
}

// The page posts "painted" after two animation frames; a forced draw of the web view then makes
// sure GTK has drawn it as well.
void GuiTest::wait_painted(const std::string& label) {
    wait_posted(label, "painted");
    WebKitWebView* view = gtk().web_view(label);
    ASSERT_NE(view, nullptr);
    wait_drawn(GTK_WIDGET(view));
}

// Connected after the default handler and returning FALSE, so the normal drawing still happens;
// the handler is disconnected before drawn leaves scope, and the sync waits for the X server to
// process the drawing.
void GuiTest::wait_drawn(GtkWidget* widget) {
    bool drawn = false;
    const gulong handler = g_signal_connect_after(
        widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return FALSE;
        }),
        &drawn);
    gtk_widget_queue_draw(widget);
    EXPECT_TRUE(spin_until([&] { return drawn; }));
    g_signal_handler_disconnect(widget, handler);
    gdk_display_sync(gdk_display_get_default());
}

// One directory per test, named Suite.Test under QUILLO_GUI_TEST_OUTPUT; create_directories does
// nothing if it already exists.
std::filesystem::path GuiTest::output_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path dir = std::filesystem::path(QUILLO_GUI_TEST_OUTPUT) /
                                (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::create_directories(dir);
    return dir;
}

std::filesystem::path GuiTest::screenshot(const std::string& name) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
    const auto path = output_dir() / (name + ".png");
    EXPECT_NE(shot, nullptr);
    if (shot != nullptr) {
        EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
        g_object_unref(shot);
    }
    return path;
}

// Pixels come out in row-major order, index y * w + x, with alpha 255 when the picture has 3
// channels; width is written only when pixels is requested.
std::filesystem::path GuiTest::window_shot(const std::string& label, const std::string& name,
                                           std::vector<Pixel>* pixels, int* width) {
    GtkWindow* window = gtk().gtk_window(label);
    const auto path = output_dir() / (name + ".png");
    if (window == nullptr) {
        ADD_FAILURE() << "no window " << label;
        return path;
    }
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    const int w = gdk_window_get_width(gdk);
    const int h = gdk_window_get_height(gdk);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, w, h);
    if (shot == nullptr) {
        ADD_FAILURE() << "no picture of " << label;
        return path;
    }
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
    if (pixels != nullptr) {
        const int channels = gdk_pixbuf_get_n_channels(shot);
        const int stride = gdk_pixbuf_get_rowstride(shot);
        const guchar* data = gdk_pixbuf_get_pixels(shot);
        pixels->clear();
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Rows are stepped by rowstride because they may be padded: for channels 4 and
                // stride 1520, pixel (2, 1) starts at data + 1520 + 8.
                const guchar* p = data + y * stride + x * channels;
                pixels->push_back({p[0], p[1], p[2], channels == 4 ? p[3] : 255});
            }
        }
        if (width != nullptr) {
            *width = w;
        }
    }
    g_object_unref(shot);
    return path;
}

}  // namespace quillo::desktop::gui::test
