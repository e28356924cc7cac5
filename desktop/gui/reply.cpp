/*
 * Writes each reply as envelope text and delivers it once: a Reply's copies share one State, whose
 * atomic flag lets only the first answer reach the target, and whose destructor, run when the last
 * copy goes, sends a failure text if none did. The *_envelope functions parse the same text back
 * into values, so tests compare exactly what a page would receive.
 */
#include "desktop/gui/reply.h"

#include <atomic>
#include <utility>

namespace quillo::desktop::gui {

namespace {

// Every envelope is written here: {"ok":true,"value":…}, {"ok":false,"error":…} or
// {"ok":false,"text":…}, its member's value already JSON text. Keys in this order and no spaces,
// as the page's records have them.
std::string envelope(bool ok, std::string_view member, std::string_view value_json) {
    // Example: envelope(true, "value", "[1]") gives {"ok":true,"value":[1]}; the reserve adds room
    // for the member, the value and the three closing characters.
    std::string text(ok ? R"({"ok":true,")" : R"({"ok":false,")");
    text.reserve(text.size() + member.size() + value_json.size() + 3);
    text.append(member).append(R"(":)").append(value_json).push_back('}');
    return text;
}

std::string ok_text(std::string_view value_json) {
    return envelope(true, "value", value_json);
}

std::string error_text(const Json& error) {
    return envelope(false, "error", to_page_json(error));
}

std::string failure_text(std::string_view text) {
    return envelope(false, "text", to_page_json(Json(std::string(text))));
}

}  // namespace

std::string to_page_json(const Json& value) {
    // Compact output with no indentation, and invalid UTF-8 replaced instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json ok_envelope(Json value) {
    return Json::parse(ok_text(to_page_json(value)));
}

Json error_envelope(Json error) {
    return Json::parse(error_text(error));
}

Json text_envelope(std::string_view text) {
    return Json::parse(failure_text(text));
}

struct Reply::State {
    std::string command;
    std::shared_ptr<ReplyTarget> target;
    std::atomic<bool> answered{false};

    ~State() {
        if (!answered.load() && target) {
            // An unanswered reply still settles the page's promise, with a text naming the
            // command.
            target->deliver(failure_text("Command " + command + " ended without an answer"));
        }
    }
};

Reply::Reply(std::string command, std::shared_ptr<ReplyTarget> target)
    : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->target = std::move(target);
}

// The first answer counts.
void Reply::answer(std::string envelope_json) const {
    // exchange keeps the first-answer rule across threads: of two racing answers, only one sees
    // false.
    if (!state_->answered.exchange(true) && state_->target) {
        state_->target->deliver(std::move(envelope_json));
    }
}

void Reply::resolve(Json value) const {
    answer(ok_text(to_page_json(value)));
}

void Reply::resolve_text(std::string_view value_json) const {
    answer(ok_text(value_json));
}

void Reply::reject(Json error) const {
    answer(error_text(error));
}

void Reply::reject_text(std::string_view text) const {
    answer(failure_text(text));
}

bool Reply::answered() const {
    return state_->answered.load();
}

const std::string& Reply::command() const {
    return state_->command;
}

}  // namespace quillo::desktop::gui
