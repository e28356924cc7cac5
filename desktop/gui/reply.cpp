#include "desktop/gui/reply.h"

#include <atomic>
#include <utility>

namespace quillo::desktop::gui {

Json ok_envelope(Json value) {
    Json envelope = Json::object();
    envelope["ok"] = true;
    envelope["value"] = std::move(value);
    return envelope;
}

Json error_envelope(Json error) {
    Json envelope = Json::object();
    envelope["ok"] = false;
    envelope["error"] = std::move(error);
    return envelope;
}

Json text_envelope(std::string_view text) {
    Json envelope = Json::object();
    envelope["ok"] = false;
    envelope["text"] = std::string(text);
    return envelope;
}

struct Reply::State {
    std::string command;
    std::shared_ptr<ReplyTarget> target;
    std::atomic<bool> answered{false};

    ~State() {
        if (!answered.load() && target) {
            target->deliver(text_envelope("Command " + command + " ended without an answer"));
        }
    }
};

Reply::Reply(std::string command, std::shared_ptr<ReplyTarget> target)
    : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->target = std::move(target);
}

// Whether this is the first answer, which counts.
bool Reply::take_answer() const {
    return !state_->answered.exchange(true) && state_->target;
}

void Reply::answer(Json envelope) const {
    if (take_answer()) {
        state_->target->deliver(std::move(envelope));
    }
}

void Reply::resolve(Json value) const {
    answer(ok_envelope(std::move(value)));
}

void Reply::resolve_text(std::string_view value_json) const {
    if (!take_answer()) {
        return;
    }
    // As ok_envelope writes it.
    constexpr std::string_view head = R"({"ok":true,"value":)";
    std::string envelope;
    envelope.reserve(head.size() + value_json.size() + 1);
    envelope.append(head).append(value_json).push_back('}');
    state_->target->deliver_text(std::move(envelope));
}

void Reply::reject(Json error) const {
    answer(error_envelope(std::move(error)));
}

void Reply::reject_text(std::string_view text) const {
    answer(text_envelope(text));
}

bool Reply::answered() const {
    return state_->answered.load();
}

const std::string& Reply::command() const {
    return state_->command;
}

}  // namespace quillo::desktop::gui
