#include "desktop/shell/completion.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/queue.h"
#include "core/settings.h"
#include "desktop/app/app_settings.h"

namespace quillo::desktop::shell {

namespace {

// Truncated towards zero and held to the range of a 32-bit position; not a number gives 0.
int to_position(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double low = std::numeric_limits<int>::min();
    constexpr double high = std::numeric_limits<int>::max();
    if (value <= low) {
        return std::numeric_limits<int>::min();
    }
    if (value >= high) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(value);
}

}  // namespace

std::vector<std::string> when_done_command(std::string_view when_done) {
    if (when_done == "sleep") {
        return {"/usr/bin/systemctl", "suspend"};
    }
    if (when_done == "shutdown") {
        // One minute's grace, with the message to every logged-in terminal, so the user can
        // still cancel it (shutdown -c).
        return {"/usr/sbin/shutdown", "-P", "+1", "Brastow Downloader finished all downloads."};
    }
    return {};
}

bool blocks_when_done(store::DownloadState state) {
    using S = store::DownloadState;
    return state == S::Queued || state == S::Downloading || state == S::WaitingRetry ||
           state == S::Finalizing;
}

gui::Position toast_position(const gui::Monitor& monitor) {
    const double x = monitor.x + static_cast<double>(monitor.width) - 396.0 * monitor.scale;
    const double y = monitor.y + static_cast<double>(monitor.height) - 192.0 * monitor.scale;
    return {to_position(x), to_position(y)};
}

void Toasts::notify_download_done(const base::Uuid& id) {
    std::lock_guard lock(mutex_);
    const bool posted = newest_.has_value();
    newest_ = id;
    if (posted) {
        return;
    }
    const std::chrono::nanoseconds wait =
        last_built_ ? *last_built_ + toast_interval - clock_.steady_now()
                    : std::chrono::nanoseconds::zero();
    // Under the lock, so the handle is never written twice at once; neither the post nor the
    // timer's callback takes it.
    if (wait <= std::chrono::nanoseconds::zero()) {
        (void)gui_.post([this] { show_newest(); });
    } else {
        held_back_ = timers_.after(wait, [this] { (void)gui_.post([this] { show_newest(); }); });
    }
}

void Toasts::show_newest() {
    std::optional<base::Uuid> id;
    {
        std::lock_guard lock(mutex_);
        id = std::exchange(newest_, std::nullopt);
        // A toast that could not be built counts too: a display that refuses windows is not
        // asked again many times a second.
        last_built_ = clock_.steady_now();
    }
    if (id) {
        show_toast_window(*id);
    }
}

void Toasts::show_toast_window(const base::Uuid& id) {
    // Closed before the next one is made, so that the window layer can hand the closed
    // toast's page, loaded already, to the next toast.
    for (const std::string& label : gui_.window_labels()) {
        if (label.size() >= toast_label_prefix.size() && label.starts_with(toast_label_prefix)) {
            (void)gui_.close(label);
        }
    }
    const std::uint64_t n = toast_counter_.fetch_add(1);
    gui::WindowSpec spec;
    spec.label = std::string(toast_label_prefix) + std::to_string(n);
    spec.page = "index.html#toast=" + id.to_string();
    spec.title = std::string(toast_title);
    spec.inner_size = toast_inner_size;
    spec.kind = gui::WindowKind::toast;
    if (!gui_.create_window(spec)) {
        return;
    }
    if (auto monitor = gui_.primary_monitor()) {
        (void)gui_.move_to(spec.label, toast_position(*monitor));
    }
    // Never focused: it comes up while the user may be typing in another window, and a key
    // meant for that window must not act on the toast (Enter on Open would start the file).
    // The user gives it the focus with a click or the window manager's keys.
    (void)gui_.show(spec.label);
}

void on_download_finished(core::DownloadManager& manager, Toasts& toasts, PowerLauncher& launcher,
                          const base::Uuid& id, store::DownloadState state) {
    if (state != store::DownloadState::Completed) {
        return;
    }
    if (read_app_flag(manager, app_flags::notify_done)) {
        toasts.notify_download_done(id);
    }
    const auto when_done = core::get_app_setting(manager, setting_when_done);
    if (!when_done || !when_done->has_value()) {
        return;
    }
    const std::vector<std::string> command = when_done_command(**when_done);
    if (command.empty()) {
        return;
    }
    bool blocked = false;
    const auto listed = core::visit_jobs(manager, [&blocked](const store::DownloadRowView& row) {
        blocked = blocked || blocks_when_done(row.state);
    });
    if (!listed || blocked) {
        return;
    }
    (void)core::set_app_setting(manager, setting_when_done, "nothing");
    launcher.start(command);
}

}  // namespace quillo::desktop::shell
