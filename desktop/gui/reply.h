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

Json ok_envelope(Json value);
Json error_envelope(Json error);
Json text_envelope(std::string_view text);

// Where a reply goes. One of the two is called once, from any thread.
class ReplyTarget {
  public:
    virtual ~ReplyTarget() = default;
    virtual void deliver(Json envelope) = 0;
    // The envelope as JSON text. Read back into a value for deliver() unless the target, which
    // hands the page text anyway, takes it as it is.
    virtual void deliver_text(std::string envelope_json) { deliver(Json::parse(envelope_json)); }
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
    void answer(Json envelope) const;
    bool take_answer() const;
    std::shared_ptr<State> state_;
};

}  // namespace quillo::desktop::gui
