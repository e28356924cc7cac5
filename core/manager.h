#pragma once
// The download manager: the one object between the application (shell, commands, browser
// bridge, video tools) and the engine and store below it.
//
// MODEL. The store records every download's state; running_map records which downloads run.
// A download runs exactly while its id is in running_map, whatever its stored state says. The
// queue pump (queue.h) starts queued downloads into running_map; every task ends in
// on_task_finished (outcome.h), which writes the outcome, removes the entry, broadcasts and
// pumps again. Every state write that others must hear of is followed by one StateChange on
// the broadcast.
//
// OWNERSHIP. open_manager returns the one shared manager of the process. Its tasks (engine and
// video tasks, retry re-queues, schedule passes) run on threads the manager owns, and its
// timers on its own timer service; the tasks and the sinks refer to the manager without
// owning it. Destroying the manager first stops everything (no new starts, timers gone,
// running tokens cancelled), then joins every task that ends within TASK_STOP_LIMIT. An engine
// or video task that ignores its cancellation longer is let go, so that quit ends in time: it
// keeps what it owns, reaches the manager only through the manager's link (manager_link.h),
// which refuses once the manager is gone, and its download stays as stored for the start-up
// recovery of the next run. Every other task runs inside the link, so the destructor waits
// for it whatever the limit.
//
// LOCK ORDER. pump_lock, then running_map or video_backend (never both at once); running_map
// before the limiter's lock; the store's mutex always last. The link's, the task threads' and
// held_states' own mutexes are leaves. No lock is held across a wait for a task, a network read
// or a timer.
// Every single-download control operation holds pump_lock from its look at running_map to its
// last write, so that no pass starts the download in between.
//
// Every operation is a blocking call from any thread, unless its comment says otherwise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/uuid.h"
#include "core/manager_error.h"
#include "core/manager_link.h"
#include "core/running_download.h"
#include "core/state_change.h"
#include "core/task_host.h"
#include "engine/bandwidth.h"
#include "engine/config.h"
#include "engine/download.h"
#include "engine/http.h"
#include "platform/file.h"
#include "platform/protect.h"
#include "runtime/broadcast.h"
#include "runtime/timer.h"
#include "store/saved_plan.h"
#include "store/store.h"

namespace quillo::core {

class VideoBackend;

// How long dropping the manager waits for its tasks to stop once their tokens are cancelled.
inline constexpr std::chrono::seconds TASK_STOP_LIMIT{2};

// A state decided for a download that its row could not take (the store's disk full, say).
struct HeldState {
    store::DownloadState state = store::DownloadState::Failed;
    std::string reason;
};

// Download id -> the state its row should hold. Every read of the manager shows it in place of
// what the row holds, until the store takes it (outcome.h), so a download whose outcome could
// not be saved is seen as it ended instead of running on for ever. Changed only under
// pump_lock; its own lock is a leaf.
struct HeldStates {
    mutable std::mutex mutex;
    std::map<base::Uuid, HeldState> entries;
};

struct ManagerConfig {
    engine::EngineConfig engine_config{};
    // Base delay and cap (before jitter) of the automatic retries' back-off.
    std::chrono::nanoseconds retry_base_delay = std::chrono::seconds(1);
    std::chrono::nanoseconds retry_max_delay = std::chrono::seconds(60);
    // The longest Retry-After that an automatic retry obeys. A server that asks for more is
    // not waited for: the download fails with what it asked, for the user to resume later.
    std::chrono::nanoseconds retry_after_ceiling = std::chrono::hours(6);
    // Downloads at once when the setting max_active_files is absent or unparsable.
    std::uint64_t default_max_active = 3;
    // Automatic retries before a retryable failure gives up.
    std::uint32_t max_retries = 5;
};

// One run of an engine job to its outcome: engine::run_download, or a test's stand-in.
using DownloadRunner = std::function<std::expected<engine::DownloadOutcome, engine::DownloadError>(
    std::shared_ptr<const engine::Engine>, engine::DownloadJob,
    std::shared_ptr<engine::DownloadSink>, std::shared_ptr<engine::TransferProgress>,
    runtime::CancellationToken)>;

// What the manager runs on besides its configuration; the defaults are the real system.
struct ManagerEnvironment {
    // Wall, steady and local time of the store, the timers, the back-off and the schedule.
    // Must outlive the manager and every task it lets go.
    const base::Clock* clock = &base::system_clock();
    // Seals the downloads' browser headers in the store.
    std::shared_ptr<const platform::SecretProtector> protector = nullptr;
    // The engine's HTTP clients (tests trust their loopback servers' CA here).
    engine::ClientSettings client_settings = {};
    // Partial and final files of the start-up recovery, remove and the engine runs. Must
    // outlive the manager and every task it lets go.
    platform::FileSystem* fs = &platform::system_file_system();
    // Empty: the engine's run_download with the clock and file system above.
    DownloadRunner runner = nullptr;
    // Creates the threads of the manager's tasks. Empty: std::thread (tests refuse threads
    // here as a system out of them does).
    TaskHost::ThreadStarter start_thread = nullptr;
};

class DownloadManager {
  public:
    struct VideoBackendSlot {
        std::mutex mutex;
        std::shared_ptr<VideoBackend> backend;
    };

    // Built by open_manager, which also runs the start-up recovery.
    DownloadManager(std::shared_ptr<const engine::Engine> engine, ManagerConfig config,
                    std::shared_ptr<engine::RateLimiter> limiter,
                    std::unique_ptr<store::Store> store, std::uint64_t max_active,
                    const ManagerEnvironment& env);
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;
    // Stops new starts and timers and cancels every running task; the tasks that end within
    // TASK_STOP_LIMIT write their outcomes as usual (a task stopped so ends paused, or queued
    // after a graceful stop), the others are let go without writing anything.
    ~DownloadManager();

    const std::shared_ptr<const engine::Engine> engine;
    const ManagerConfig config;
    const std::shared_ptr<engine::RateLimiter> limiter;
    runtime::BroadcastChannel<StateChange> state_changes{STATE_CHANGE_CAPACITY};
    const std::unique_ptr<store::Store> store;
    RunningMap running_map;
    HeldStates held_states;
    // At least 1 from open_manager until stop_active_downloads sets 0.
    std::atomic<std::uint64_t> max_active;
    VideoBackendSlot video_backend;
    // Makes queue-pump passes run one at a time.
    std::mutex pump_lock;
    std::atomic<bool> ticker_started{false};
    // A schedule pass of the ticker is under way; a tick that finds one skips its own.
    std::atomic<bool> schedule_pass_running{false};
    // Set by the graceful stop once it has put back in the queue what it paused: a download
    // that stops paused later is written queued, as it would have been had it stopped in time.
    std::atomic<bool> pause_requeues{false};

    const base::Clock& clock;
    platform::FileSystem& fs;
    const DownloadRunner runner;

    // Runs `task` on a thread of the manager, inside its link: the destructor waits for it to
    // end, whatever the limit. False once the manager is shutting down.
    bool spawn(std::move_only_function<void()> task);
    // Runs a task that may be let go when the manager is dropped: it must not use the manager
    // except through an access of link(). False once the manager is shutting down.
    bool spawn_download(std::move_only_function<void()> task);
    // The way back to the manager for what may outlive it.
    const std::shared_ptr<ManagerLink>& link() const { return link_; }
    // Timers and tickers of the manager, on its timer service; the callbacks run on the timer
    // thread and must be short (they spawn the work). False once the manager is shutting down.
    bool after(std::chrono::nanoseconds delay, std::function<void()> callback);
    bool every(std::chrono::nanoseconds period, std::function<void()> callback);
    // True from the start of the destructor: nothing new is started then.
    bool shutting_down() const { return shutting_down_.load(); }
    // Threads of tasks not yet joined (for tests that check nothing is left behind).
    std::size_t unjoined_task_threads() const { return tasks_.threads(); }

  private:
    const std::shared_ptr<ManagerLink> link_;
    std::atomic<bool> shutting_down_{false};
    std::mutex timers_mutex_;
    std::unique_ptr<runtime::TimerService> timers_;
    TaskHost tasks_;
};

// Opens the store, reads global_limit and max_active_files, builds the engine, the limiter and
// the broadcast, and repairs what the previous run left in a transient state (recovery.h),
// before anything can start. Nothing is broadcast.
[[nodiscard]] std::expected<std::shared_ptr<DownloadManager>, ManagerError> open_manager(
    const std::filesystem::path& database, ManagerConfig config, ManagerEnvironment env = {});

// A receiver of every StateChange sent after this call.
[[nodiscard]] runtime::BroadcastReceiver<StateChange> subscribe(DownloadManager& manager);

// Sends without waiting; dropped when nobody listens.
void send_state_change(DownloadManager& manager, const base::Uuid& id, store::DownloadState state);

// A decimal setting: an optional "+", then one or more digits, nothing else, at most 2^64-1.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal_setting(std::string_view text);

// Whether the path's text (invalid characters replaced) ends with the partial-file ending.
[[nodiscard]] bool is_partial_file_path(const std::filesystem::path& path);

// Deletes the file when its name ends with the partial-file ending, ignoring any error; never
// touches any other file, whatever path a row holds.
void remove_partial_file(platform::FileSystem& fs, const std::filesystem::path& path);
void remove_partial_file(DownloadManager& manager, const std::filesystem::path& path);

// Deletes the saved plan's partial file and forgets the download's progress (state and request
// untouched). Sends nothing.
[[nodiscard]] std::expected<void, ManagerError> reset_job(DownloadManager& manager,
                                                          const base::Uuid& id);

// A saved plan a later run can resume from: total known, strong ETag, at least one segment.
[[nodiscard]] bool is_usable_plan(const store::SavedPlan& plan);

}  // namespace quillo::core
