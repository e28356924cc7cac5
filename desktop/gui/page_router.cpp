/*
 * Turns one posted page message into an answer: route checks the message's shape, asks the gate,
 * makes args an object, then either does a frame operation here through the FrameHost or hands a
 * PageCall to the command handler. The listening_ map, per label and per event, counts listen
 * calls and keeps the last payload each page got; listens, repeats and forget read and trim it.
 */
#include "desktop/gui/page_router.h"

#include <utility>

#include "desktop/gui/page_gate.h"

namespace quillo::desktop::gui {

namespace {

std::string missing_key_text(const std::string& name, std::string_view key) {
    return "command " + name + " missing required key " + std::string(key);
}

std::string invalid_arg_text(const std::string& name, std::string_view key,
                             std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + name + "`: " +
           std::string(reason);
}

// A member that may be missing or null; otherwise it must be text. False when it is neither.
bool optional_text(const Json& args, std::string_view key, std::optional<std::string>& out) {
    const auto it = args.find(key);
    // Null counts as absent, so a page may send {title: null} to mean no title.
    if (it == args.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

}  // namespace

void PageRouter::route(const std::string& label, std::string_view page_uri, const Json& message,
                       std::shared_ptr<ReplyTarget> target) {
    const Json* cmd = nullptr;
    if (message.is_object()) {
        const auto it = message.find("cmd");
        if (it != message.end() && it->is_string()) {
            cmd = &*it;
        }
    }
    if (cmd == nullptr) {
        // A message without a string cmd is answered under an empty command name, since there is
        // no name to quote.
        Reply("", std::move(target)).reject_text("invalid command message: expected {cmd, args}");
        return;
    }
    const std::string name = cmd->get<std::string>();
    Reply reply(name, std::move(target));

    const GateDecision decision = decide_page_call(label, page_uri, name);
    if (decision.verdict == GateDecision::Verdict::refuse) {
        reply.reject_text(not_allowed_text(name));
        return;
    }

    Json args = Json::object();
    // Missing or null args become an empty object, which keeps PageCall's args always an object;
    // an array, text or number is rejected.
    if (const auto it = message.find("args"); it != message.end() && !it->is_null()) {
        if (!it->is_object()) {
            reply.reject_text("invalid args for command `" + name + "`: expected an object");
            return;
        }
        args = *it;
    }

    if (decision.verdict == GateDecision::Verdict::frame) {
        frame_call(decision.op, label, name, args, std::move(reply));
        return;
    }
    // With no handler set, every application command is answered as not found, the same text a
    // handler gives for an unknown name.
    if (!handler_) {
        reply.reject_text("Command " + name + " not found");
        return;
    }
    handler_(PageCall{label, name, std::move(args), std::move(reply)});
}

void PageRouter::frame_call(FrameOp op, const std::string& label, const std::string& name,
                            const Json& args, Reply reply) {
    switch (op) {
        case FrameOp::set_theme: {
            std::optional<std::string> text;
            if (!optional_text(args, "theme", text) ||
                (text && *text != "light" && *text != "dark")) {
                reply.reject_text(
                    invalid_arg_text(name, "theme", "expected \"light\", \"dark\" or null"));
                return;
            }
            std::optional<Theme> theme;
            if (text) {
                theme = *text == "dark" ? Theme::dark : Theme::light;
            }
            host_.set_theme(label, theme);
            reply.resolve(nullptr);
            return;
        }
        case FrameOp::close_window:
            // The reply goes out before the close, because a closed window drops its replies and
            // the page's promise would otherwise never settle.
            reply.resolve(nullptr);
            host_.close_window(label);
            return;
        case FrameOp::pick_folder: {
            FolderRequest request;
            if (!optional_text(args, "title", request.title)) {
                reply.reject_text(invalid_arg_text(name, "title", "expected text"));
                return;
            }
            if (!optional_text(args, "defaultPath", request.default_path)) {
                reply.reject_text(invalid_arg_text(name, "defaultPath", "expected text"));
                return;
            }
            // The reply moves to the host, which answers later with the chosen path or null; a
            // reply it lets go unanswered is reported to the page by Reply itself.
            host_.pick_folder(label, std::move(request), std::move(reply));
            return;
        }
        case FrameOp::listen:
        case FrameOp::unlisten: {
            const auto it = args.find("event");
            // Unlike theme and title, event is required: absent gives the missing-key text,
            // present but not text the invalid-args text.
            if (it == args.end()) {
                reply.reject_text(missing_key_text(name, "event"));
                return;
            }
            if (!it->is_string()) {
                reply.reject_text(invalid_arg_text(name, "event", "expected text"));
                return;
            }
            const std::string event = it->get<std::string>();
            if (op == FrameOp::listen) {
                // operator[] creates the window and event entries on the first listen; two listens
                // give count 2, and the event stays until two unlistens.
                ++listening_[label][event].count;
            } else if (auto window = listening_.find(label); window != listening_.end()) {
                if (auto listening = window->second.find(event);
                    listening != window->second.end() && --listening->second.count <= 0) {
                    window->second.erase(listening);
                }
            }
            reply.resolve(nullptr);
            return;
        }
    }
}

bool PageRouter::listens(std::string_view label, std::string_view event) const {
    const auto window = listening_.find(label);
    return window != listening_.end() && window->second.contains(event);
}

bool PageRouter::repeats(std::string_view label, std::string_view event,
                         const std::string& payload_json) {
    const auto window = listening_.find(label);
    if (window == listening_.end()) {
        return false;
    }
    const auto listening = window->second.find(event);
    if (listening == window->second.end()) {
        return false;
    }
    // Example: {"active":0} then {"active":0} again give false then true; {"active":1} next gives
    // false and becomes the new last.
    if (listening->second.last == payload_json) {
        return true;
    }
    listening->second.last = payload_json;
    return false;
}

void PageRouter::forget(std::string_view label) {
    if (const auto window = listening_.find(label); window != listening_.end()) {
        listening_.erase(window);
    }
}

}  // namespace quillo::desktop::gui
