// The page channel: the page's calls in through the script message handler, their replies and
// the events out as scripts, every window on its own.

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "desktop/gui/gtk/gtk_gui_impl.h"
#include "desktop/gui/reply.h"

namespace quillo::desktop::gui {

namespace {

// An event is one call of the page's entry point for events, evaluated without asking for its
// result: a call made as an async function with arguments has its promise awaited and its
// result carried back and read here, four times a second for the progress alone. The name and
// the payload's JSON text go in as string literals (JSON's string syntax is a subset of
// JavaScript's; all-ASCII escapes leave no line terminator or other byte to read otherwise),
// so no text of theirs is ever read as code.
std::string script_literal(const std::string& text) {
    return Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string event_script(const std::string& event, const std::string& payload_json) {
    return "window.__quilloEvent(" + script_literal(event) + "," + script_literal(payload_json) +
           ");";
}

// The same payload as the page got last for this event: the name alone, and the page hands its
// listeners what it read then. Always the same few bytes, so the web process also keeps the
// script compiled.
std::string repeat_script(const std::string& event) {
    return "window.__quilloEvent(" + script_literal(event) + ");";
}

// WebKit carries a reply's object to the page without its key order, and the page's records
// keep theirs. So the reply travels as JSON text, and this script, put into every page before
// the page's own, has the handler's promise resolve to the parsed envelope: the page sees the
// object it was promised, keys in order.
//
// WebKit keeps the handler's script object only while something refers to it and makes a new
// one, without our postMessage, at the next lookup after a collection; the page looks the
// handler up at every call and holds nothing. So the window holds this one, for as long as
// the document lives.
constexpr const char* reply_parser = R"((() => {
  const handler = window.webkit.messageHandlers.quillo;
  const post = handler.postMessage.bind(handler);
  Object.defineProperty(handler, 'postMessage', {
    value: (message) => post(message).then((text) => JSON.parse(text)),
  });
  Object.defineProperty(window, '__quilloHandler', { value: handler });
})();)";

}  // namespace

// What answering one message needs. WebKit objects belong to the main thread: released
// anywhere else (only when the main loop is gone), they are left alone.
struct GtkGui::ReplyRefs {
    std::thread::id main_thread;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;

    ReplyRefs(WebKitScriptMessageReply* r, JSCContext* c)
        : main_thread(std::this_thread::get_id()),
          reply(webkit_script_message_reply_ref(r)),
          context(JSC_CONTEXT(g_object_ref(c))) {}
    ReplyRefs(const ReplyRefs&) = delete;
    ReplyRefs& operator=(const ReplyRefs&) = delete;
    ~ReplyRefs() {
        if (std::this_thread::get_id() != main_thread) {
            return;
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

// Carries a reply from any thread to the main thread.
class GtkGui::Target final : public ReplyTarget {
  public:
    Target(std::weak_ptr<MainQueue> queue, GtkGui* gui, std::uint64_t serial,
           std::unique_ptr<ReplyRefs> refs)
        : queue_(std::move(queue)), gui_(gui), serial_(serial), refs_(std::move(refs)) {}
    // Never delivered: only the references go back.
    ~Target() override { hand_over(std::nullopt); }

    void deliver(std::string envelope_json) override { hand_over(std::move(envelope_json)); }

  private:
    void hand_over(std::optional<std::string> text) {
        auto refs = std::move(refs_);
        auto queue = queue_.lock();
        if (!refs || !queue) {
            return;
        }
        // Posted work runs only while the Gui lives, so `gui_` is valid inside it.
        queue->post([gui = gui_, serial = serial_, refs = std::move(refs),
                     text = std::move(text)]() mutable {
            if (text) {
                gui->finish_reply(serial, std::move(refs), *text);
            }
        });
    }

    std::weak_ptr<MainQueue> queue_;
    GtkGui* gui_;
    std::uint64_t serial_;
    std::unique_ptr<ReplyRefs> refs_;
};

WebKitUserContentManager* GtkGui::open_page_channel() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillo",
                                                                           nullptr);
    WebKitUserScript* parser = webkit_user_script_new(
        reply_parser, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, parser);
    webkit_user_script_unref(parser);
    return content;
}

void GtkGui::set_command_handler(CommandHandler handler) {
    router_.set_command_handler(std::move(handler));
}

void GtkGui::emit(std::string_view event, const Json& payload) {
    post([this, event = std::string(event), text = to_page_json(payload)] {
        deliver_event(std::nullopt, event, text);
    });
}

void GtkGui::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    post([this, label = std::string(label), event = std::string(event),
          text = to_page_json(payload)] { deliver_event(label, event, text); });
}

gboolean GtkGui::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    GtkGui* gui = window->gui;
    Json message;
    if (char* text = jsc_value_to_json(value, 0)) {
        message = Json::parse(text, nullptr, false);
        g_free(text);
    }
    const char* uri = webkit_web_view_get_uri(window->view);
    auto target = std::make_shared<Target>(
        gui->queue_, gui, window->serial,
        std::make_unique<ReplyRefs>(reply, jsc_value_get_context(value)));
    // Copies: routing may run a handler that closes this very window.
    const std::string label = window->label;
    gui->router_.route(label, uri != nullptr ? uri : "", message, std::move(target));
    return TRUE;
}

void GtkGui::finish_reply(std::uint64_t serial, std::unique_ptr<ReplyRefs> refs,
                          const std::string& envelope_json) {
    if (!window_alive(serial)) {
        return;
    }
    JSCValue* value = jsc_value_new_string(refs->context, envelope_json.c_str());
    webkit_script_message_reply_return_value(refs->reply, value);
    g_object_unref(value);
}

void GtkGui::deliver_event(const std::optional<std::string>& label, const std::string& event,
                           const std::string& payload_json) {
    if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) {
        return;
    }
    std::string full;
    std::string repeat;
    for (const auto& [window_label, window] : windows_) {
        if ((label && *label != window_label) || !router_.listens(window_label, event)) {
            continue;
        }
        const bool same = router_.repeats(window_label, event, payload_json);
        std::string& script = same ? repeat : full;
        if (script.empty()) {
            script = same ? repeat_script(event) : event_script(event, payload_json);
        }
        webkit_web_view_evaluate_javascript(window->view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

}  // namespace quillo::desktop::gui
