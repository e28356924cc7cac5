#pragma once
// What becomes of one message that a page posts: the gate decides; the window layer's own
// operations are answered here through a FrameHost (the real windows or the fake); everything
// else goes to the command handler. Also keeps which events each window's page listens to.
//
// THREADS. Main thread only, like the windows it serves.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/json.h"
#include "desktop/gui/gui.h"
#include "desktop/gui/page_gate.h"
#include "desktop/gui/reply.h"

namespace quillo::desktop::gui {

enum class Theme { light, dark };

struct FolderRequest {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
};

// The window operations a page may ask for, done by the window layer.
class FrameHost {
  public:
    virtual ~FrameHost() = default;
    // None: follow the system.
    virtual void set_theme(const std::string& label, std::optional<Theme> theme) = 0;
    // Asks the window to close, as its close box does (after the reply has gone out).
    virtual void close_window(const std::string& label) = 0;
    // Answers `reply` with the chosen folder's path, or null when the user cancels.
    virtual void pick_folder(const std::string& label, FolderRequest request, Reply reply) = 0;
};

class PageRouter {
  public:
    explicit PageRouter(FrameHost& host) : host_(host) {}
    PageRouter(const PageRouter&) = delete;
    PageRouter& operator=(const PageRouter&) = delete;

    void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

    // `message` is what the page posted, {cmd, args}; `page_uri` the page the window shows
    // now. The answer goes to `target`.
    void route(const std::string& label, std::string_view page_uri, const Json& message,
               std::shared_ptr<ReplyTarget> target);

    bool listens(std::string_view label, std::string_view event) const;
    // Whether `payload_json` is the payload that this window's page got last for `event`, since
    // it began to listen to it; it is recorded as that either way. The progress event comes
    // four times a second, most often with the same figures (nothing running, or nothing
    // moving): a page told "the same again" need not be handed the text and read it anew.
    bool repeats(std::string_view label, std::string_view event, const std::string& payload_json);
    // The page was replaced or its window is gone: it listens to nothing any more.
    void forget(std::string_view label);

  private:
    void frame_call(FrameOp op, const std::string& label, const std::string& name,
                    const Json& args, Reply reply);

    FrameHost& host_;
    CommandHandler handler_;
    struct Listening {
        // Listen calls not yet undone by an unlisten, so that two subscriptions to one event
        // survive the end of either.
        int count = 0;
        // The payload the page got last, if it got one since it began to listen.
        std::optional<std::string> last;
    };
    // Per window, per event.
    std::map<std::string, std::map<std::string, Listening, std::less<>>, std::less<>> listening_;
};

}  // namespace quillo::desktop::gui
