#include "desktop/shell/page_channel.h"

#include <variant>

#include "desktop/commands/dispatch.h"
#include "desktop/shell/main_window.h"

namespace quillo::desktop::shell {

namespace {

// Called on the thread that ends the call (a command thread, or the main thread for an unknown
// name). A result's text, which the commands write as valid JSON, goes to the page as it is:
// read into a value tree and written again, a list of 10,000 downloads took tens of megabytes
// on every reload.
void answer_page(const gui::Reply& reply, commands::CommandAnswer answer) {
    std::visit(
        [&](auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, commands::JsonText>) {
                reply.resolve_text(value.text);
            } else if constexpr (std::is_same_v<T, commands::CommandError>) {
                reply.reject(commands::to_json(value));
            } else {
                reply.reject_text(value.text);
            }
        },
        answer);
}

}  // namespace

void install_command_dispatch(App& app) {
    app.gui.set_command_handler([&app](gui::PageCall call) {
        auto context = app.command_context;
        if (!context || context->pool == nullptr) {
            call.reply.reject_text("command " + call.name + " was canceled");
            return;
        }
        gui::Reply reply = call.reply;
        commands::CommandCall command{
            .name = std::move(call.name),
            .args = std::move(call.args),
            .reply = [reply](commands::CommandAnswer answer) {
                answer_page(reply, std::move(answer));
            },
            .caller = std::move(call.label),
        };
        (void)commands::dispatch_invoke(std::move(context), std::move(command));
    });
}

gui::EventAnswer on_window_event(App& app, const gui::WindowEvent& event) {
    if (app.shell_events) {
        return app.shell_events->on_window_event(event);
    }
    switch (event.kind) {
        case gui::WindowEvent::Kind::focus_changed:
            if (event.focused && app.update_checks) {
                (void)app.update_checks->check_updates_on_focus();
            }
            return gui::EventAnswer::proceed;
        case gui::WindowEvent::Kind::close_requested:
            if (event.label == main_window_label) {
                (void)app.gui.hide(main_window_label);
                return gui::EventAnswer::prevent_close;
            }
            return gui::EventAnswer::proceed;
    }
    return gui::EventAnswer::proceed;
}

void install_window_event_handler(App& app) {
    app.gui.set_window_event_handler(
        [&app](const gui::WindowEvent& event) { return on_window_event(app, event); });
}

}  // namespace quillo::desktop::shell
