/*
 * Stands in for the window layer in tests: windows are records in a label-keyed map, each
 * operation is appended to a text log, and the test plays both the user and each window's page.
 * Shared state sits behind mutex_, and handlers from the code under test are copied out and called
 * with the lock released so they may call back in. Work posted from any thread goes into a
 * MainQueue whose wake callback bumps wakes_, and run(), drain() and drain_until() run it on the
 * calling thread. Page replies return through that queue tagged with a window serial.
 */
#include "desktop/gui/fake/fake_gui.h"

#include <algorithm>
#include <utility>

#include "desktop/gui/page_gate.h"

namespace quillo::desktop::gui {

// Both getters take the reply's own mutex, the one finish_reply writes under, so a reply can be
// read from any thread.
std::optional<Json> FakeReply::envelope() const {
    std::lock_guard lock(mutex_);
    return envelope_;
}

bool FakeReply::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Hands a reply to the main thread, where it reaches the page if its window still exists.
class FakeGui::Target final : public ReplyTarget {
  public:
    // Holds the queue weakly so a reply delivered after the fake is gone is discarded instead of
    // posted; serial identifies the window instance the call came from.
    Target(std::weak_ptr<MainQueue> queue, FakeGui* gui, std::uint64_t serial,
           std::shared_ptr<FakeReply> slot)
        : queue_(std::move(queue)), gui_(gui), serial_(serial), slot_(std::move(slot)) {}

    // Read back into a value, as the page reads it, for the tests to look at.
    void deliver(std::string envelope_json) override {
        // Posted work runs only while the fake lives, so `gui_` is valid inside it.
        if (auto queue = queue_.lock()) {
            // Parsing happens on the delivering thread before posting; finish_reply then decides
            // on the main thread whether the window still exists.
            queue->post([gui = gui_, serial = serial_, slot = slot_,
                         envelope = Json::parse(envelope_json)]() mutable {
                gui->finish_reply(serial, slot, std::move(envelope));
            });
        }
    }

  private:
    std::weak_ptr<MainQueue> queue_;
    FakeGui* gui_;
    std::uint64_t serial_;
    std::shared_ptr<FakeReply> slot_;
};

// The creating thread counts as main until run() adopts its own; the queue's wake callback only
// bumps the counter, and router_ receives this fake as its FrameHost.
FakeGui::FakeGui()
    : main_thread_(std::this_thread::get_id()),
      queue_(std::make_shared<MainQueue>([this] { wake(); })),
      router_(*this) {}

// Closing the queue before any member is destroyed matters because posted closures hold this as a
// raw pointer.
FakeGui::~FakeGui() {
    queue_->close();
}

// Each wake bumps a counter rather than setting a flag: waiters snapshot it before running work,
// so a wake that lands in between still ends their wait at once.
void FakeGui::wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
    }
    wake_cv_.notify_all();
}

void FakeGui::note(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
}

bool FakeGui::post(std::move_only_function<void()> work) {
    return queue_->post(std::move(work));
}

// The emission is recorded immediately, so tests see it without draining; delivery into the
// windows' event lists waits for the main thread.
void FakeGui::emit(std::string_view event, const Json& payload) {
    {
        std::lock_guard lock(mutex_);
        emitted_.push_back({std::nullopt, std::string(event), payload});
    }
    post([this, event = std::string(event), payload] {
        deliver_event(std::nullopt, event, payload);
    });
}

void FakeGui::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    {
        std::lock_guard lock(mutex_);
        emitted_.push_back({std::string(label), std::string(event), payload});
    }
    post([this, label = std::string(label), event = std::string(event), payload] {
        deliver_event(label, event, payload);
    });
}

void FakeGui::deliver_event(const std::optional<std::string>& label, const std::string& event,
                            const Json& payload) {
    std::lock_guard lock(mutex_);
    for (auto& [window_label, entry] : windows_) {
        // A label of none reaches every window, and only windows whose page listens for the event,
        // as the router reports, get it.
        if ((!label || *label == window_label) && router_.listens(window_label, event)) {
            entry.window.events.emplace_back(event, payload);
        }
    }
}

// Status and log entry are recorded at once, but the flag that ends run() is set only from the
// queue, so run() notices it only after finishing the pending work it was running.
void FakeGui::quit(int status) {
    {
        std::lock_guard lock(mutex_);
        quit_status_ = status;
        log_.push_back("quit " + std::to_string(status));
    }
    post([this] {
        std::lock_guard lock(mutex_);
        quit_requested_ = true;
    });
}

void FakeGui::read_clipboard_text(ClipboardTextHandler done) {
    // The handler lives in a shared_ptr because the closure is moved into post; if the queue
    // refuses it, this copy can still answer with none.
    auto handler = std::make_shared<ClipboardTextHandler>(std::move(done));
    const bool posted = post([this, handler] {
        // The clipboard is copied under the lock and the handler runs after releasing it, so the
        // handler may call back into the fake.
        std::optional<std::string> text;
        {
            std::lock_guard lock(mutex_);
            text = clipboard_;
        }
        (*handler)(std::move(text));
    });
    if (!posted) {
        (*handler)(std::nullopt);
    }
}

// Locked because run() may replace main_thread_ from another thread.
bool FakeGui::on_main_thread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
}

// Adopts the calling thread as main, so posted work and main-thread checks follow the thread that
// runs the loop.
int FakeGui::run() {
    {
        std::lock_guard lock(mutex_);
        main_thread_ = std::this_thread::get_id();
    }
    for (;;) {
        // Snapshotting before running work means a post arriving while run_pending runs makes the
        // wait below return immediately.
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            seen = wakes_;
        }
        while (queue_->run_pending()) {
        }
        std::unique_lock lock(mutex_);
        if (quit_requested_) {
            // Clearing the flag lets run() be called again later.
            quit_requested_ = false;
            return quit_status_.value_or(0);
        }
        wake_cv_.wait(lock, [&] { return wakes_ != seen; });
    }
}

// Never blocks: it stops once a pass reports nothing more and no wake arrived during it, and
// returns whether any further pass was needed.
bool FakeGui::drain() {
    bool ran = false;
    for (;;) {
        std::uint64_t before = 0;
        {
            std::lock_guard lock(mutex_);
            before = wakes_;
        }
        const bool more = queue_->run_pending();
        std::lock_guard lock(mutex_);
        // A wake means work arrived at an idle queue: run it too.
        if (!more && wakes_ == before) {
            return ran;
        }
        ran = true;
    }
}

// Same snapshot pattern as run(), checking done after each batch; on timeout done is evaluated
// once more, so a last-moment change still counts.
bool FakeGui::drain_until(const std::function<bool()>& done, std::chrono::milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            seen = wakes_;
        }
        while (queue_->run_pending()) {
        }
        if (done()) {
            return true;
        }
        std::unique_lock lock(mutex_);
        if (!wake_cv_.wait_until(lock, deadline, [&] { return wakes_ != seen; })) {
            lock.unlock();
            return done();
        }
    }
}

void FakeGui::set_command_handler(CommandHandler handler) {
    router_.set_command_handler(std::move(handler));
}

void FakeGui::set_window_event_handler(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    window_handler_ = std::move(handler);
}

// Serials come from a counter that never repeats, so a window recreated under an old label is a
// different instance to finish_reply; new windows start hidden, unfocused and not minimized.
std::expected<void, GuiError> FakeGui::create_window(const WindowSpec& spec) {
    std::lock_guard lock(mutex_);
    if (std::this_thread::get_id() != main_thread_) {
        return std::unexpected(GuiError::not_main_thread);
    }
    if (windows_.contains(spec.label)) {
        return std::unexpected(GuiError::label_in_use);
    }
    Entry entry;
    entry.serial = next_serial_++;
    entry.window.spec = spec;
    entry.window.page_uri = app_uri(spec.page);
    windows_.emplace(spec.label, std::move(entry));
    log_.push_back("create_window " + spec.label);
    return {};
}

std::vector<std::string> FakeGui::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, entry] : windows_) {
        labels.push_back(label);
    }
    return labels;
}

// Used by change(), is_visible() and main_thread_window(); a call from another thread fails before
// the label is looked up.
std::expected<FakeGui::Entry*, GuiError> FakeGui::find_locked(std::string_view label) {
    if (std::this_thread::get_id() != main_thread_) {
        return std::unexpected(GuiError::not_main_thread);
    }
    const auto it = windows_.find(label);
    if (it == windows_.end()) {
        return std::unexpected(GuiError::no_such_window);
    }
    return &it->second;
}

// Lookup, change and log entry happen under one lock, and nothing is logged when the thread or
// window check fails.
template <class F>
std::expected<void, GuiError> FakeGui::change(std::string_view label, std::string entry, F&& f) {
    std::lock_guard lock(mutex_);
    auto found = find_locked(label);
    if (!found) {
        return std::unexpected(found.error());
    }
    f((*found)->window);
    log_.push_back(std::move(entry));
    return {};
}

std::expected<void, GuiError> FakeGui::show(std::string_view label) {
    return change(label, "show " + std::string(label), [](FakeWindow& w) { w.visible = true; });
}

std::expected<void, GuiError> FakeGui::hide(std::string_view label) {
    return change(label, "hide " + std::string(label), [](FakeWindow& w) {
        w.visible = false;
        w.focused = false;
    });
}

// Focusing a hidden window leaves it unfocused but is still logged; neither show nor focus tells
// the window event handler.
std::expected<void, GuiError> FakeGui::focus(std::string_view label) {
    return change(label, "focus " + std::string(label), [](FakeWindow& w) {
        if (w.visible) {
            w.focused = true;
        }
    });
}

std::expected<void, GuiError> FakeGui::unminimize(std::string_view label) {
    return change(label, "unminimize " + std::string(label),
                  [](FakeWindow& w) { w.minimized = false; });
}

std::expected<void, GuiError> FakeGui::move_to(std::string_view label, Position where) {
    return change(label,
                  "move_to " + std::string(label) + " " + std::to_string(where.x) + "," +
                      std::to_string(where.y),
                  [&](FakeWindow& w) { w.position = where; });
}

std::expected<bool, GuiError> FakeGui::is_visible(std::string_view label) const {
    std::lock_guard lock(mutex_);
    // find_locked is non-const only because it hands out a mutable pointer; nothing is changed
    // here.
    auto found = const_cast<FakeGui*>(this)->find_locked(label);
    if (!found) {
        return std::unexpected(found.error());
    }
    return (*found)->window.visible;
}

// Checks thread and label only, for callers that must release the lock before going on.
std::expected<void, GuiError> FakeGui::main_thread_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto found = const_cast<FakeGui*>(this)->find_locked(label);
    if (!found) {
        return std::unexpected(found.error());
    }
    return {};
}

std::expected<void, GuiError> FakeGui::ask_close(std::string_view label) {
    if (auto ok = main_thread_window(label); !ok) {
        return ok;
    }
    // The handler is copied out and called without mutex_, since it may call back into the fake,
    // which would deadlock on the non-recursive mutex.
    WindowEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        // The close is logged as asked even when the handler then prevents it.
        log_.push_back("close " + std::string(label));
        handler = window_handler_;
    }
    WindowEvent event{WindowEvent::Kind::close_requested, std::string(label), false};
    if (handler && handler(event) == EventAnswer::prevent_close) {
        return {};
    }
    std::lock_guard lock(mutex_);
    // The handler may have closed it itself meanwhile.
    if (const auto it = windows_.find(label); it != windows_.end()) {
        windows_.erase(it);
        router_.forget(label);
        log_.push_back("destroyed " + std::string(label));
    }
    return {};
}

// A programmatic close goes through the same close_requested handler as the user's close box and
// can be prevented the same way.
std::expected<void, GuiError> FakeGui::close(std::string_view label) {
    return ask_close(label);
}

std::optional<Monitor> FakeGui::primary_monitor() const {
    std::lock_guard lock(mutex_);
    return monitor_;
}

std::expected<void, GuiError> FakeGui::set_default_icon(
    std::span<const std::vector<std::uint8_t>> images) {
    std::lock_guard lock(mutex_);
    if (std::this_thread::get_id() != main_thread_) {
        return std::unexpected(GuiError::not_main_thread);
    }
    // Any bytes count as an image here; none do not.
    if (images.empty() || std::ranges::any_of(images, [](const auto& image) { return image.empty(); })) {
        return std::unexpected(GuiError::bad_icon);
    }
    icon_.emplace(images.begin(), images.end());
    log_.push_back("set_default_icon");
    return {};
}

std::expected<void, GuiError> FakeGui::build_tray(const TraySpec& spec, TrayHandler on_item) {
    std::lock_guard lock(mutex_);
    if (std::this_thread::get_id() != main_thread_) {
        return std::unexpected(GuiError::not_main_thread);
    }
    // An injected failure wins over the duplicate check, and a failed build stores neither spec
    // nor handler.
    if (tray_failure_) {
        return std::unexpected(*tray_failure_);
    }
    if (tray_) {
        return std::unexpected(GuiError::tray_exists);
    }
    tray_ = spec;
    tray_handler_ = std::move(on_item);
    log_.push_back("build_tray " + spec.id);
    return {};
}

std::expected<void, GuiError> FakeGui::show_message_dialog(const MessageDialogSpec& spec,
                                                           DialogAnswerHandler on_answer) {
    std::lock_guard lock(mutex_);
    if (std::this_thread::get_id() != main_thread_) {
        return std::unexpected(GuiError::not_main_thread);
    }
    // Dialogs queue in the order they open; user_answers_dialog answers the oldest.
    dialogs_.emplace_back(spec, std::move(on_answer));
    log_.push_back("dialog " + spec.title);
    return {};
}

void FakeGui::set_theme(const std::string& label, std::optional<Theme> theme) {
    std::lock_guard lock(mutex_);
    if (const auto it = windows_.find(label); it != windows_.end()) {
        it->second.window.theme = theme;
    }
    // Logged even when no window has the label; the record changes only when one does.
    const char* name = !theme ? "system" : *theme == Theme::dark ? "dark" : "light";
    log_.push_back("theme " + label + " " + name);
}

void FakeGui::close_window(const std::string& label) {
    // After the reply, which is on its way through the queue already.
    post([this, label] { (void)ask_close(label); });
}

// Records the request, then resolves at once, outside the lock, with the preset choice or JSON
// null when none is set.
void FakeGui::pick_folder(const std::string& label, FolderRequest request, Reply reply) {
    std::optional<std::string> choice;
    {
        std::lock_guard lock(mutex_);
        folder_requests_.push_back(std::move(request));
        choice = folder_choice_;
        log_.push_back("pick_folder " + label);
    }
    reply.resolve(choice ? Json(*choice) : Json(nullptr));
}

void FakeGui::finish_reply(std::uint64_t serial, const std::shared_ptr<FakeReply>& slot,
                           Json envelope) {
    // Alive means some current window carries the calling window's serial; a window closed and
    // recreated under the same label has a new serial, so the old reply is dropped.
    bool alive = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [label, entry] : windows_) {
            alive = alive || entry.serial == serial;
        }
    }
    {
        std::lock_guard lock(slot->mutex_);
        if (alive) {
            slot->envelope_ = std::move(envelope);
        } else {
            slot->dropped_ = true;
        }
    }
    // The wake lets drain_until, and so await_reply, re-check its predicate.
    wake();
}

std::vector<std::string> FakeGui::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void FakeGui::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

std::optional<FakeWindow> FakeGui::window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) {
        return std::nullopt;
    }
    return it->second.window;
}

// Has no effect on an unknown label; otherwise router_.forget runs, as it does when a window is
// destroyed.
void FakeGui::set_page_uri(std::string_view label, std::string uri) {
    std::lock_guard lock(mutex_);
    if (const auto it = windows_.find(label); it != windows_.end()) {
        it->second.window.page_uri = std::move(uri);
        router_.forget(label);
    }
}

// Also true for a label that never existed; false when the handler prevented the close or the
// caller is not the main thread.
bool FakeGui::user_closes(std::string_view label) {
    (void)ask_close(label);
    std::lock_guard lock(mutex_);
    return !windows_.contains(label);
}

// Unknown labels are ignored without telling the handler; the record is updated before the handler
// hears of it outside the lock.
void FakeGui::user_focuses(std::string_view label, bool focused) {
    WindowEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) {
            return;
        }
        it->second.window.focused = focused;
        handler = window_handler_;
    }
    if (handler) {
        handler(WindowEvent{WindowEvent::Kind::focus_changed, std::string(label), focused});
    }
}

// Unlike focus changes, minimizing tells no handler; it only updates the record and clears focus.
void FakeGui::user_minimizes(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (const auto it = windows_.find(label); it != windows_.end()) {
        it->second.window.minimized = true;
        it->second.window.focused = false;
    }
}

// Does nothing until a tray is built; the id is passed on without checking it against the tray's
// items.
void FakeGui::user_clicks_tray_item(const std::string& id) {
    TrayHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (!tray_) {
            return;
        }
        handler = tray_handler_;
    }
    if (handler) {
        handler(id);
    }
}

// Activating the icon clicks its secondary_activate_item; with none set, nothing happens.
void FakeGui::user_activates_tray() {
    std::string item;
    {
        std::lock_guard lock(mutex_);
        if (!tray_ || tray_->secondary_activate_item.empty()) {
            return;
        }
        item = tray_->secondary_activate_item;
    }
    user_clicks_tray_item(item);
}

bool FakeGui::user_answers_dialog(DialogAnswer answer) {
    DialogAnswerHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (dialogs_.empty()) {
            return false;
        }
        // The handler is taken and its dialog removed before the call, so the handler may open or
        // answer further dialogs without disturbing the queue.
        handler = std::move(dialogs_.front().second);
        dialogs_.pop_front();
        const char* name = answer == DialogAnswer::confirm  ? "confirm"
                           : answer == DialogAnswer::cancel ? "cancel"
                                                            : "dismissed";
        log_.push_back(std::string("dialog_answer ") + name);
    }
    if (handler) {
        handler(answer);
    }
    return true;
}

std::vector<MessageDialogSpec> FakeGui::open_dialogs() const {
    std::lock_guard lock(mutex_);
    std::vector<MessageDialogSpec> specs;
    for (const auto& [spec, handler] : dialogs_) {
        specs.push_back(spec);
    }
    return specs;
}

void FakeGui::set_clipboard_text(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(text);
}

void FakeGui::set_primary_monitor(std::optional<Monitor> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = monitor;
}

void FakeGui::set_folder_choice(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    folder_choice_ = std::move(path);
}

std::vector<FolderRequest> FakeGui::folder_requests() const {
    std::lock_guard lock(mutex_);
    return folder_requests_;
}

void FakeGui::set_tray_failure(std::optional<GuiError> error) {
    std::lock_guard lock(mutex_);
    tray_failure_ = error;
}

// An unknown window yields a reply already marked dropped. Serial and page URI are read under the
// lock, which is released before routing, since the router may call FrameHost methods that take
// it.
std::shared_ptr<const FakeReply> FakeGui::page_calls(std::string_view label, std::string name,
                                                     Json args) {
    auto slot = std::make_shared<FakeReply>();
    std::uint64_t serial = 0;
    std::string page_uri;
    {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) {
            slot->dropped_ = true;
            return slot;
        }
        serial = it->second.serial;
        page_uri = it->second.window.page_uri;
    }
    Json message = Json::object();
    message["cmd"] = std::move(name);
    message["args"] = std::move(args);
    router_.route(std::string(label), page_uri, message,
                  std::make_shared<Target>(queue_, this, serial, slot));
    return slot;
}

// Returns none when the reply was dropped or the budget ran out before it came.
std::optional<Json> FakeGui::await_reply(const FakeReply& reply,
                                         std::chrono::milliseconds budget) {
    drain_until([&] { return reply.envelope().has_value() || reply.dropped(); }, budget);
    return reply.envelope();
}

std::vector<FakeEmit> FakeGui::emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::optional<int> FakeGui::quit_status() const {
    std::lock_guard lock(mutex_);
    return quit_status_;
}

std::optional<TraySpec> FakeGui::tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

std::optional<std::vector<std::vector<std::uint8_t>>> FakeGui::default_icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
}

}  // namespace quillo::desktop::gui
