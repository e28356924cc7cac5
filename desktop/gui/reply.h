#pragma once
// The answer to one page call. The page's promise resolves to an envelope: {ok: true, value},
// {ok: false, error: {code, message}} or {ok: false, text}. A Reply may be copied and answered
// from any thread; the first answer counts and later ones are ignored. When the last copy goes
// away unanswered, the page is told so, rather than waiting for ever.

#include <memory>
#include <string>
#include <string_view>

#include "desktop/app/json.h"

namespace quillo::desktop::gui {

// JSON text for the page: bytes that are not UTF-8 (a file name from a server, say) are
// replaced rather than making the serialization throw.
std::string to_page_json(const Json& value);

// The envelopes as the page reads them back, for those who look at replies as values (the
// fake window layer and tests); Reply writes the same text.
Json ok_envelope(Json value);
Json error_envelope(Json error);
Json text_envelope(std::string_view text);

// Where a reply goes: the envelope as JSON text, which the page is handed as it is. Called once,
// from any thread.
class ReplyTarget {
  public:
    virtual ~ReplyTarget() = default;
    virtual void deliver(std::string envelope_json) = 0;
};

class Reply {
  public:
    Reply(std::string command, std::shared_ptr<ReplyTarget> target);

    void resolve(Json value) const;
    // `value_json` is one value already written as valid JSON text (a command's result): it
    // reaches the page as it stands, never read into a value tree on the way, however long
    // the list it holds.
    void resolve_text(std::string_view value_json) const;
    // `error` is the command failure record {code, message}.
    void reject(Json error) const;
    // A failure the page gets as plain text.
    void reject_text(std::string_view text) const;

    bool answered() const;
    const std::string& command() const;

  private:
    struct State;
    void answer(std::string envelope_json) const;
    std::shared_ptr<State> state_;
};

}  // namespace quillo::desktop::gui
