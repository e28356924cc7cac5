#pragma once
// What happens when a download completes: a small toast window in the corner of the screen
// names the file (unless notify_done is off), and the when-done choice ("sleep" or
// "shutdown") is carried out once nothing is left queued, downloading, waiting for a retry or
// finalizing. The choice is one-shot: it is reset to "nothing" before its command starts.
//
// The toast is a window of our own ("toast-<n>", n counting from 0 in each run) showing the
// page in toast mode; the newest replaces any older one. It sits 16 logical pixels from the
// right and bottom edges of the primary monitor's work area, on top of the other windows but
// without the keyboard focus, which stays with the window the user types in.
//
// BURSTS. Hundreds of small files can finish within seconds, and a toast is a window with a
// page: at most one is built per toast_interval. A completion within the interval after the
// last toast waits for its end, and a later one in that time takes its place, so the toast
// then names the newest file and the burst builds a few toasts, not hundreds.
//
// THREADS. on_download_finished runs on the state listener's thread, one change at a time;
// it posts the toast to the main thread, where show_toast_window runs. A toast held back by
// the interval is posted from the shell's timer thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "core/manager.h"
#include "desktop/gui/gui.h"
#include "runtime/timer.h"
#include "store/download_record.h"

namespace quillo::desktop::shell {

inline constexpr std::string_view toast_label_prefix = "toast-";
inline constexpr std::string_view toast_title = "Download complete";
inline constexpr gui::Size toast_inner_size{380, 176};
inline constexpr std::chrono::milliseconds toast_interval{500};

// Starts the when-done command as a process of its own (an argument vector, never a shell),
// without waiting for it; a failure to start is ignored. The program's launcher reaches the
// system; tests record.
class PowerLauncher {
  public:
    virtual ~PowerLauncher() = default;
    virtual void start(std::span<const std::string> argv) noexcept = 0;
};

// The command for the setting's value; empty unless it is exactly "sleep" or "shutdown".
[[nodiscard]] std::vector<std::string> when_done_command(std::string_view when_done);
// Queued, downloading, waiting for a retry or finalizing.
[[nodiscard]] bool blocks_when_done(store::DownloadState state);
// The toast's top-left corner in physical pixels for the monitor's work area and scale.
[[nodiscard]] gui::Position toast_position(const gui::Monitor& monitor);

class Toasts {
  public:
    // `gui` and `timers` must outlive the toasts; the interval is measured on the timers'
    // clock.
    Toasts(gui::Gui& gui, runtime::TimerService& timers)
        : gui_(gui), clock_(timers.clock()), timers_(timers) {}
    // A toast still held back by the interval is not posted any more.
    ~Toasts() { held_back_.cancel(); }
    Toasts(const Toasts&) = delete;
    Toasts& operator=(const Toasts&) = delete;

    // Any thread: posts show_toast_window for this download, at once or once the interval
    // since the last toast has passed (then for the newest download announced meanwhile).
    void notify_download_done(const base::Uuid& id);
    // Main thread: closes every older toast, opens the next one and shows it (unfocused).
    void show_toast_window(const base::Uuid& id);

  private:
    void show_newest();

    gui::Gui& gui_;
    const base::Clock& clock_;
    std::atomic<std::uint64_t> toast_counter_{0};
    std::mutex mutex_;
    // The download the next toast names. Set only while that toast is posted or timed already:
    // a completion that finds it set just takes its place.
    std::optional<base::Uuid> newest_;
    std::optional<base::Clock::SteadyTime> last_built_;
    runtime::TimerService& timers_;
    runtime::TimerService::Timer held_back_;
};

// For every state change; acts only on completed ones. Silent on every failure.
void on_download_finished(core::DownloadManager& manager, Toasts& toasts, PowerLauncher& launcher,
                          const base::Uuid& id, store::DownloadState state);

}  // namespace quillo::desktop::shell
