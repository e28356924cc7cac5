#pragma once
// The update check and the three roads into it: the automatic loop, the check when a window
// gains the focus, and the page command check_for_updates.
//
// MODEL. One UpdateChecks object per process holds the state that all three roads share: the
// flag that lets only one check run at a time, and the moment the last check began. A check
// asks the updater whether the feed offers a newer version, downloads the verified package,
// waits (in 60-second steps) until no download runs, stops the downloads that started in
// between gracefully, installs the package and restarts the program. Each step is reported to
// the page as an "update_status" event.
//
// A failed install (or a new program that did not start, after which the previous one is in
// place again) gives the manager back the limit of downloads at once that it had before the
// graceful stop, so the queue moves again instead of standing still until the next start;
// unless the check was stopped meanwhile, since the program is then on its way out.
//
// THREADS. run_update_check and check_for_updates block their caller for the whole check (the
// command layer calls the latter on a thread of its own on the long lane, since the check
// waits on the network and on the downloads). check_updates_on_focus is called on the window
// thread and returns at once: the check runs on a thread of this object.
// start_auto_update_loop starts the loop on a thread of its own. The destructor stops the
// loop and the focus checks and joins them; callers of the blocking functions must be gone by
// then.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "core/manager.h"
#include "desktop/app/events.h"
#include "desktop/updates/update_status.h"
#include "desktop/updates/updater.h"
#include "runtime/thread_pool.h"

namespace quillo::desktop::updates {

// The fixed texts of a check's outcome.
extern const std::string_view text_already_running;    // "An update check is already running."
extern const std::string_view text_latest_version;     // "You have the latest version (<ours>)"
extern const std::string_view prefix_check_failed;     // "Could not check for updates: "
extern const std::string_view prefix_download_failed;  // "Update download failed: "
extern const std::string_view prefix_install_failed;   // "Update install failed: "

inline constexpr std::chrono::seconds first_auto_check_delay{30};
inline constexpr std::chrono::seconds auto_check_interval{900};
inline constexpr std::chrono::seconds focus_check_gap{120};
inline constexpr std::chrono::seconds download_wait_step{60};
inline constexpr std::chrono::seconds graceful_stop_limit{10};

struct UpdateOutcome {
    enum class Kind {
        Success,
        Failure,
        // The new program is being started in this one's place; nothing more happens here.
        Restarting,
    };
    Kind kind = Kind::Success;
    std::string text;
    friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

// The page command's error record: code "update" and the failure text as its message.
struct UpdateError {
    std::string code = "update";
    std::string message;
    friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

class UpdateChecks {
  public:
    // `events` and `clock` must outlive this object.
    UpdateChecks(UpdaterFactory make_updater, EventSink& events,
                 std::shared_ptr<core::DownloadManager> manager,
                 const base::Clock& clock = base::system_clock());
    ~UpdateChecks();
    UpdateChecks(const UpdateChecks&) = delete;
    UpdateChecks& operator=(const UpdateChecks&) = delete;

    // One check to its end. A second call while one runs returns text_already_running at once
    // and changes nothing. `stop` (or the destruction of this object) ends a wait early.
    UpdateOutcome run_update_check(std::stop_token stop = {});

    // Starts the automatic loop (once; later calls do nothing): a check 30 s from now, then one
    // 900 s after each check ended, each skipped while the switch auto_update is off.
    void start_auto_update_loop();

    // Starts a check unless auto_update is off or the last check began less than 120 s ago;
    // returns whether it did, before the check runs.
    bool check_updates_on_focus();

    // The body of the page command: the success text as the result, the failure as an
    // UpdateError, or none when the program is restarting (then no answer is sent).
    std::expected<std::optional<std::string>, UpdateError> check_for_updates(
        std::stop_token stop = {});

    // How this copy makes room for the program it installed (updater.h). Any thread.
    void set_succession(Succession succession);

    // The program is quitting: a running check ends its wait and installs nothing, and later
    // checks end at once. Any thread.
    void stop();

    bool update_check_running() const { return update_check_running_.load(); }
    std::optional<base::Clock::SteadyTime> last_update_check() const;
    // Sleeps of the automatic loop begun so far, each counted once its deadline is taken (a
    // test steps the clock after that).
    std::uint64_t loop_sleeps() const { return loop_sleeps_.load(); }

  private:
    UpdateOutcome check_steps(std::stop_token stop, bool& restarting);
    void run_auto_update_loop(std::stop_token stop);
    bool auto_update_on() const;
    void emit(UpdateStatus status);

    const UpdaterFactory make_updater_;
    EventSink& events_;
    const std::shared_ptr<core::DownloadManager> manager_;
    const base::Clock& clock_;

    std::atomic<bool> update_check_running_{false};
    mutable std::mutex last_mutex_;
    std::optional<base::Clock::SteadyTime> last_update_check_;

    mutable std::mutex succession_mutex_;
    Succession succession_;

    std::atomic<std::uint64_t> loop_sleeps_{0};
    std::stop_source shutdown_;
    std::mutex loop_mutex_;
    // Focus checks: two threads, so a focus check refused while another runs does not wait
    // behind it.
    runtime::ThreadPool focus_pool_{2};
    std::jthread loop_;
};

}  // namespace quillo::desktop::updates
