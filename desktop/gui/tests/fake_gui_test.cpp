/*
 * Drives the fake window layer through the interface's promises: close requests pass the
 * window-event handler from every path, replies and events reach only windows that exist and
 * listen, posted work and clipboard reads run on the loop's thread until quit, tray and dialog
 * answers reach their handlers, and window operations refuse other threads. Each test builds its
 * own FakeGui and inspects its log and windows afterwards.
 */
#include "desktop/gui/fake/fake_gui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillo::desktop::gui {
namespace {

using namespace std::chrono_literals;

WindowSpec main_spec() {
    return {"main", "index.html", "Brastow Downloader", {1100, 700}, Size{720, 460},
            WindowKind::normal};
}

WindowSpec toast_spec(int n) {
    // Every toast gets the label toast-<n>, which the gate grants, and the same page with a toast
    // fragment.
    return {"toast-" + std::to_string(n), "index.html#toast=x", "Download complete", {380, 176},
            std::nullopt, WindowKind::toast};
}

// The shell's rule: the main window hides instead of closing; the others close.
EventAnswer hide_main(FakeGui& gui, const WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::close_requested && event.label == "main") {
        (void)gui.hide("main");
        return EventAnswer::prevent_close;
    }
    return EventAnswer::proceed;
}

TEST(FakeGui, CloseRequestsGoThroughTheHandlerFromEveryPath) {
    FakeGui gui;
    gui.set_window_event_handler([&](const WindowEvent& e) { return hide_main(gui, e); });
    ASSERT_TRUE(gui.create_window(main_spec()));
    ASSERT_TRUE(gui.create_window(toast_spec(0)));
    ASSERT_TRUE(gui.create_window(toast_spec(1)));
    EXPECT_EQ(gui.create_window(toast_spec(1)), std::unexpected(GuiError::label_in_use));
    ASSERT_TRUE(gui.show("main"));

    // user_closes answers whether the window actually closed: the handler hides main instead, so
    // main stays with is_visible false, while toast-0 is gone and queries on it give
    // no_such_window.
    EXPECT_FALSE(gui.user_closes("main"));
    EXPECT_EQ(gui.is_visible("main"), false);
    EXPECT_TRUE(gui.user_closes("toast-0"));
    EXPECT_EQ(gui.is_visible("toast-0"), std::unexpected(GuiError::no_such_window));

    // The page closes its own window: the answer first, then the close.
    const auto reply = gui.page_calls("toast-1", "frame:window.close", Json::object());
    // The envelope resolved with null is checked before the window is checked gone, matching the
    // reply-then-close order of the router.
    EXPECT_EQ(gui.await_reply(*reply), ok_envelope(nullptr));
    EXPECT_FALSE(gui.window("toast-1"));
    EXPECT_EQ(gui.window_labels(), std::vector<std::string>{"main"});

    // close main comes before hide main because the close request reaches the handler, which then
    // hides; a toast that closes logs both its close and its destruction.
    EXPECT_EQ(gui.log(), (std::vector<std::string>{
                             "create_window main", "create_window toast-0",
                             "create_window toast-1", "show main", "close main", "hide main",
                             "close toast-0", "destroyed toast-0", "close toast-1",
                             "destroyed toast-1"}));
}

TEST(FakeGui, RepliesReachOnlyWindowsThatStillExist) {
    FakeGui gui;
    std::vector<PageCall> held;
    gui.set_command_handler([&](PageCall call) { held.push_back(std::move(call)); });
    ASSERT_TRUE(gui.create_window(main_spec()));
    ASSERT_TRUE(gui.create_window(toast_spec(0)));
    // The handler only keeps the calls, so both replies are still open when toast-0 closes.
    const auto to_main = gui.page_calls("main", "list_downloads", Json::object());
    const auto to_toast = gui.page_calls("toast-0", "get_details", {{"id", "x"}});
    ASSERT_EQ(held.size(), 2u);
    EXPECT_TRUE(gui.close("toast-0"));

    // Answering from another thread is allowed; the answer to the closed window's call is dropped
    // rather than delivered.
    std::jthread worker([&] {
        held[0].reply.resolve(Json::array());
        held[1].reply.resolve(Json::object());
    });
    worker.join();
    EXPECT_EQ(gui.await_reply(*to_main), ok_envelope(Json::array()));
    // The one-second budget bounds the wait for a reply that never arrives.
    EXPECT_EQ(gui.await_reply(*to_toast, 1s), std::nullopt);
    EXPECT_TRUE(to_toast->dropped());
}

TEST(FakeGui, EventsReachListeningPagesOnly) {
    FakeGui gui;
    ASSERT_TRUE(gui.create_window(main_spec()));
    ASSERT_TRUE(gui.create_window(toast_spec(0)));
    ASSERT_TRUE(gui.await_reply(
        *gui.page_calls("main", "frame:event.listen", {{"event", "download_progress"}})));
    // emit and emit_to run off the main thread; drain is called before the windows are read, since
    // delivery happens later on the main thread.
    std::jthread ticker([&] {
        gui.emit("download_progress", {{"active", 0}});
        gui.emit("clipboard_link", "https://example.com/a.zip");
        gui.emit_to("toast-0", "download_progress", {{"active", 1}});
    });
    ticker.join();
    gui.drain();
    // Only main's listened event arrives: clipboard_link has no listener and toast-0 never
    // listened, though emitted() records all three.
    EXPECT_EQ(gui.window("main")->events,
              (std::vector<std::pair<std::string, Json>>{{"download_progress", {{"active", 0}}}}));
    EXPECT_TRUE(gui.window("toast-0")->events.empty());
    EXPECT_EQ(gui.emitted().size(), 3u);

    // A page that moved elsewhere has lost its subscriptions and may not subscribe again.
    gui.set_page_uri("main", "https://example.com/");
    EXPECT_EQ(gui.await_reply(*gui.page_calls("main", "frame:event.listen",
                                              {{"event", "download_progress"}})),
              text_envelope("Command frame:event.listen not allowed by ACL"));
    gui.emit("download_progress", {{"active", 2}});
    gui.drain();
    EXPECT_EQ(gui.window("main")->events.size(), 1u);
}

TEST(FakeGui, LoopRunsPostedWorkAndTheClipboardReadUntilQuit) {
    FakeGui gui;
    gui.set_clipboard_text("https://example.com/file.iso");
    std::atomic<int> status{-1};
    std::thread::id loop_thread;
    // The loop runs on its own thread here, and the posted job is checked to have run on that
    // thread.
    std::jthread loop([&] {
        loop_thread = std::this_thread::get_id();
        status = gui.run();
    });
    std::thread::id ran_on;
    ASSERT_TRUE(gui.post([&] { ran_on = std::this_thread::get_id(); }));
    // From this thread the text comes back through the running loop, and none once the clipboard
    // holds no text.
    EXPECT_EQ(wait_clipboard_text(gui, {}, 10s), "https://example.com/file.iso");
    gui.set_clipboard_text(std::nullopt);
    EXPECT_EQ(wait_clipboard_text(gui, {}, 10s), std::nullopt);
    gui.quit(3);
    loop.join();
    EXPECT_EQ(status, 3);
    EXPECT_EQ(ran_on, loop_thread);

    // Nobody runs the loop any more: the wait gives up within its budget or on a stop.
    std::stop_source stop;
    // With no loop running, an already requested stop makes the wait return none without using up
    // the ten-second budget.
    stop.request_stop();
    EXPECT_EQ(wait_clipboard_text(gui, stop.get_token(), 10s), std::nullopt);
}

TEST(FakeGui, TrayAndDialogAnswers) {
    FakeGui gui;
    std::vector<std::string> clicked;
    const TraySpec tray{"main", "quillo", "Brastow Downloader",
                        {{"show", "Show Brastow Downloader"}, {"pause_all", "Pause all"},
                         {"quit", "Quit"}},
                        "show"};
    ASSERT_TRUE(gui.build_tray(tray, [&](const std::string& id) { clicked.push_back(id); }));
    // A second build_tray fails with tray_exists, even with a null handler.
    EXPECT_EQ(gui.build_tray(tray, nullptr), std::unexpected(GuiError::tray_exists));
    gui.user_clicks_tray_item("pause_all");
    // Activating the icon itself reports the spec's secondary_activate_item, "show", to the same
    // handler.
    gui.user_activates_tray();
    EXPECT_EQ(clicked, (std::vector<std::string>{"pause_all", "show"}));

    std::vector<DialogAnswer> answers;
    const MessageDialogSpec hint{"Title", "Message", "OK", "Don't show again"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(gui.show_message_dialog(hint, [&](DialogAnswer a) { answers.push_back(a); }));
    }
    EXPECT_EQ(gui.open_dialogs().size(), 2u);
    // Dialogs are answered in the order shown; with both answered, a third answer finds no open
    // dialog and returns false.
    EXPECT_TRUE(gui.user_answers_dialog(DialogAnswer::dismissed));
    EXPECT_TRUE(gui.user_answers_dialog(DialogAnswer::confirm));
    EXPECT_FALSE(gui.user_answers_dialog(DialogAnswer::cancel));
    EXPECT_EQ(answers, (std::vector<DialogAnswer>{DialogAnswer::dismissed, DialogAnswer::confirm}));

    FakeGui failing;
    failing.set_tray_failure(GuiError::no_display);
    EXPECT_EQ(failing.build_tray(tray, nullptr), std::unexpected(GuiError::no_display));
}

TEST(FakeGui, WindowOperationsBelongToTheMainThread) {
    FakeGui gui;
    ASSERT_TRUE(gui.create_window(main_spec()));
    std::jthread other([&] {
        // From this thread show and create_window both fail with not_main_thread; back on the
        // constructing thread main is still there and hidden.
        EXPECT_FALSE(gui.on_main_thread());
        EXPECT_EQ(gui.show("main"), std::unexpected(GuiError::not_main_thread));
        EXPECT_EQ(gui.create_window(toast_spec(0)), std::unexpected(GuiError::not_main_thread));
    });
    other.join();
    EXPECT_TRUE(gui.on_main_thread());
    EXPECT_EQ(gui.is_visible("main"), false);
}

}  // namespace
}  // namespace quillo::desktop::gui
