#pragma once
// The window layer of quillo-desktop: windows by label, each showing the page in a web view;
// the page's command channel and events; the tray; the message and folder dialogs; the
// clipboard; the main loop. The shell codes against this interface only: `gtk/` implements it
// over GTK 3 and WebKitGTK, `fake/` records calls for tests without a display.
//
// THREADS. One main thread runs the loop: the thread that created the Gui and calls run().
// post, emit, emit_to, quit, read_clipboard_text, on_main_thread and every Reply work from any
// thread. Everything else belongs to the main thread (called elsewhere it fails with
// not_main_thread, or answers nothing), and every handler given here is called on it. Handlers
// may call back into the Gui; they must not block, since the windows wait for them.
//
// PAGES. A window shows "app://localhost/" followed by its page ("index.html",
// "index.html#toast=<id>"). A page posts {cmd, args}; names beginning with "frame:" are this
// layer's own window operations, every other call goes to the command handler with a Reply.
// Calls from a window whose label is neither "main" nor "toast-..." or whose page has left
// app://localhost/ are refused before either. Events reach a window only while its page
// listens to them. A toast window may show the document that a closed toast window left
// loaded: its page then sees only its address's fragment change, to the new "#toast=<id>".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/events.h"
#include "desktop/app/json.h"
#include "desktop/gui/reply.h"

namespace quillo::desktop::gui {

enum class GuiError {
    no_display,       // the window system cannot be reached
    not_main_thread,  // a main-thread operation called from another thread
    no_such_window,   // no open window has that label
    label_in_use,     // an open window already has that label
    bad_icon,         // the image data is not an image
    tray_exists,      // the tray was built before
};
std::string_view gui_error_text(GuiError error);

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Physical pixels: the position the system draws at.
struct Position {
    int x = 0;
    int y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// A monitor's work area (the screen less panels and docks) in physical pixels, and the factor
// from logical to physical pixels.
struct Monitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1.0;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

enum class WindowKind {
    // Framed, resizable, in the task bar, opaque.
    normal,
    // Undecorated and shadowless, not resizable, kept above the other windows, out of the task
    // bar and pager; an RGBA visual and a transparent web view, so the page draws its own shape.
    // Shown without the keyboard focus (the window manager is asked not to give it one), yet
    // it takes the focus from a click, the window manager's keys or focus().
    toast,
};

struct WindowSpec {
    std::string label;
    std::string page;  // below "app://localhost/"
    std::string title;
    Size inner_size;  // logical pixels
    std::optional<Size> min_inner_size;
    WindowKind kind = WindowKind::normal;
};

struct WindowEvent {
    enum class Kind {
        // The close box, the page's own close, or close() below. The window closes unless the
        // handler answers prevent_close.
        close_requested,
        // The window gained (`focused`) or lost the input focus.
        focus_changed,
    };
    Kind kind = Kind::close_requested;
    std::string label;
    bool focused = false;
};
enum class EventAnswer { proceed, prevent_close };
using WindowEventHandler = std::function<EventAnswer(const WindowEvent&)>;

// A page's call of an application command. The handler answers through `reply` (later, from
// any thread); an unknown name is answered by the handler too ("Command <name> not found").
struct PageCall {
    std::string label;  // the calling window
    std::string name;
    Json args;  // always an object
    Reply reply;
};
using CommandHandler = std::function<void(PageCall call)>;

struct TrayItem {
    std::string id;
    std::string text;
};
struct TraySpec {
    std::string id;
    // An icon-theme name, or the absolute path of an image file.
    std::string icon;
    // The icon's accessible name. A notification-area indicator shows no tooltip.
    std::string title;
    std::vector<TrayItem> items;  // menu order; all enabled
    // The item that activating the icon itself (a middle click) stands for; an indicator opens
    // the menu on the other buttons. Empty for none.
    std::string secondary_activate_item;
};
using TrayHandler = std::function<void(const std::string& item_id)>;

// A non-modal message dialog with two buttons of our own.
struct MessageDialogSpec {
    std::string title;
    std::string message;
    std::string confirm_label;
    std::string cancel_label;
};
enum class DialogAnswer {
    confirm,    // the confirming button
    cancel,     // the cancelling button
    dismissed,  // closed without a button (close box, Escape)
};
using DialogAnswerHandler = std::move_only_function<void(DialogAnswer)>;
using ClipboardTextHandler = std::move_only_function<void(std::optional<std::string>)>;

class Gui : public EventSink {
  public:
    ~Gui() override = default;

    // ---- any thread

    // Runs `work` on the main thread, after the work posted before it. False, and `work` is
    // dropped, once the Gui is shutting down.
    virtual bool post(std::move_only_function<void()> work) = 0;
    // `event` with `payload` to every window whose page listens to it, or to the window with
    // that label. Delivered later on the main thread; a window that is gone misses it.
    void emit(std::string_view event, const Json& payload) override = 0;
    virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
    // Ends run() with `status` once the work posted before has run.
    virtual void quit(int status) = 0;
    // Reads the clipboard's text on the main thread and hands it to `done` there: none when
    // the clipboard holds no text. When the Gui is shutting down, `done` gets none at once.
    virtual void read_clipboard_text(ClipboardTextHandler done) = 0;
    virtual bool on_main_thread() const = 0;

    // ---- main thread

    // Runs the loop until quit(); gives quit's status.
    virtual int run() = 0;

    virtual void set_command_handler(CommandHandler handler) = 0;
    virtual void set_window_event_handler(WindowEventHandler handler) = 0;

    // Every window is created hidden.
    virtual std::expected<void, GuiError> create_window(const WindowSpec& spec) = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    // A toast window whose page is still loading is shown once it has loaded.
    virtual std::expected<void, GuiError> show(std::string_view label) = 0;
    virtual std::expected<void, GuiError> hide(std::string_view label) = 0;
    // Raises the window and gives it the input focus; a hidden window stays hidden.
    virtual std::expected<void, GuiError> focus(std::string_view label) = 0;
    virtual std::expected<void, GuiError> unminimize(std::string_view label) = 0;
    // Asks the window to close, as its close box does: the window-event handler decides. A
    // window that closes is gone at once (its label is free, replies to it are dropped).
    virtual std::expected<void, GuiError> close(std::string_view label) = 0;
    virtual std::expected<bool, GuiError> is_visible(std::string_view label) const = 0;
    // Places the window's top-left corner (also before it is first shown).
    virtual std::expected<void, GuiError> move_to(std::string_view label, Position where) = 0;
    // The primary monitor (the first one when none is marked primary); none without one.
    virtual std::optional<Monitor> primary_monitor() const = 0;

    // The icon of every window, as one or more sizes of the same picture (PNG or another image
    // format the system reads); the window system draws the size it needs. bad_icon, and no
    // change, when there is none or one of them is not an image.
    virtual std::expected<void, GuiError> set_default_icon(
        std::span<const std::vector<std::uint8_t>> images) = 0;
    virtual std::expected<void, GuiError> build_tray(const TraySpec& spec, TrayHandler on_item) = 0;
    // Shows the dialog and returns at once; `on_answer` runs once, when it is answered.
    virtual std::expected<void, GuiError> show_message_dialog(const MessageDialogSpec& spec,
                                                              DialogAnswerHandler on_answer) = 0;
};

// The clipboard's text for a thread other than the main one: waits for read_clipboard_text's
// answer until `budget` passes or `stop` is requested (none then).
std::optional<std::string> wait_clipboard_text(Gui& gui, std::stop_token stop,
                                               std::chrono::milliseconds budget);

}  // namespace quillo::desktop::gui
