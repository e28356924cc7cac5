/*
 * Builds and tears down the DownloadManager. open_manager opens the store, reads the global limit
 * and download count settings, creates the engine and rate limiter, builds the manager and repairs
 * stored rows before handing it out. Work runs through spawn (guarded by link_), spawn_download
 * (unguarded) and the timer service behind timers_mutex_. The destructor shuts these down in
 * order: the flag, a finished pump pass, the timers, cancelled tokens, a bounded wait for tasks,
 * then the closed link. The rest are small helpers for partial files, plan checks and resets.
 */
#include "core/manager.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "core/recovery.h"
#include "runtime/timed_wait.h"
#include "engine/plan.h"
#include "engine/response_checks.h"

namespace quillo::core {

DownloadManager::DownloadManager(std::shared_ptr<const engine::Engine> engine_,
                                 ManagerConfig config_,
                                 std::shared_ptr<engine::RateLimiter> limiter_,
                                 std::unique_ptr<store::Store> store_, std::uint64_t max_active_,
                                 const ManagerEnvironment& env)
    : engine(std::move(engine_)),
      config(std::move(config_)),
      limiter(std::move(limiter_)),
      store(std::move(store_)),
      max_active(max_active_),
      clock(*env.clock),
      fs(*env.fs),
      runner(env.runner),
      link_(std::make_shared<ManagerLink>(*this)),
      timers_(std::make_unique<runtime::TimerService>(*env.clock)),
      tasks_(env.start_thread) {}

DownloadManager::~DownloadManager() {
    shutting_down_.store(true);
    // Pump passes look at shutting_down() under pump_lock: once a pass in progress is over, no
    // task is started any more, so the cancelling below reaches every task there will be.
    { std::lock_guard pass(pump_lock); }
    // Timers are swapped out under timers_mutex_ so that after and every see null and refuse, and
    // the join below happens without holding that mutex, which a running callback calling after
    // would need.
    std::unique_ptr<runtime::TimerService> timers;
    {
        std::lock_guard lock(timers_mutex_);
        timers.swap(timers_);
    }
    // Joins the timer thread; a callback running now only spawns, which is refused.
    timers.reset();
    {
        std::lock_guard lock(running_map.mutex);
        for (auto& [id, entry] : running_map.entries) {
            entry.cancel.cancel();
        }
    }
    // close waits at most TASK_STOP_LIMIT from now and returns how many tasks are still running.
    const std::size_t left =
        tasks_.close(clock, runtime::deadline_after(clock.steady_now(), TASK_STOP_LIMIT));
    // A task let go may be writing its outcome now; once the link is closed none can begin,
    // and the downloads of the tasks left behind stay as stored.
    link_->close();
    if (left > 0) {
        std::fprintf(stderr,
                     "%zu manager task(s) did not stop in time; their downloads are left for "
                     "the next start\n",
                     left);
    }
}

bool DownloadManager::spawn(std::move_only_function<void()> task) {
    if (shutting_down()) {
        return false;
    }
    // The wrapper holds its own copy of link_, so it may outlive the manager; once the link is
    // closed, enter fails and the task is dropped unrun.
    return tasks_.spawn([link = link_, task = std::move(task)]() mutable {
        if (auto inside = link->enter()) {
            task();
            // Its captures go while the manager is still there.
            task = nullptr;
        }
    });
}

bool DownloadManager::spawn_download(std::move_only_function<void()> task) {
    if (shutting_down()) {
        return false;
    }
    // Unlike spawn, the task is not wrapped in the link's guard.
    return tasks_.spawn(std::move(task));
}

bool DownloadManager::after(std::chrono::nanoseconds delay, std::function<void()> callback) {
    std::lock_guard lock(timers_mutex_);
    // Both after and every return false once the destructor has started, so a timer can never be
    // added to a service that is being joined.
    if (!timers_ || shutting_down()) {
        return false;
    }
    (void)timers_->after(delay, std::move(callback));
    return true;
}

bool DownloadManager::every(std::chrono::nanoseconds period, std::function<void()> callback) {
    std::lock_guard lock(timers_mutex_);
    if (!timers_ || shutting_down()) {
        return false;
    }
    (void)timers_->every(period, std::move(callback), true);
    return true;
}

std::optional<std::uint64_t> parse_decimal_setting(std::string_view text) {
    // The same rule as the numbers of HTTP headers.
    return engine::parse_decimal_u64(text);
}

namespace {

// A read failure is the caller's; an absent or unparsable value is none.
store::StoreResult<std::optional<std::uint64_t>> read_decimal(const store::Store& store,
                                                              std::string_view key) {
    auto text = store.get_setting(key);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!text->has_value()) {
        return std::nullopt;
    }
    // For example, a stored "12" yields 12, and text that parse_decimal_u64 rejects yields none.
    return parse_decimal_setting(**text);
}

DownloadRunner engine_runner(const ManagerEnvironment& env) {
    // The runner keeps raw pointers to the file system and clock, so both must outlive every
    // download it runs.
    platform::FileSystem* fs = env.fs;
    const base::Clock* clock = env.clock;
    return [fs, clock](std::shared_ptr<const engine::Engine> engine, engine::DownloadJob job,
                       std::shared_ptr<engine::DownloadSink> sink,
                       std::shared_ptr<engine::TransferProgress> progress,
                       runtime::CancellationToken cancel) {
        return engine::run_download(std::move(engine), std::move(job), std::move(sink),
                                    std::move(progress), std::move(cancel),
                                    engine::RunEnvironment{fs, clock});
    };
}

}  // namespace

std::expected<std::shared_ptr<DownloadManager>, ManagerError> open_manager(
    const std::filesystem::path& database, ManagerConfig config, ManagerEnvironment env) {
    store::StoreOptions options;
    options.clock = env.clock;
    options.protector = env.protector;
    auto opened = store::open_store(database, std::move(options));
    if (!opened) {
        return std::unexpected(ManagerError(opened.error()));
    }
    std::unique_ptr<store::Store> store = std::move(*opened);

    auto global_rate = read_decimal(*store, "global_limit");
    if (!global_rate) {
        return std::unexpected(ManagerError(global_rate.error()));
    }
    auto stored_max_active = read_decimal(*store, "max_active_files");
    if (!stored_max_active) {
        return std::unexpected(ManagerError(stored_max_active.error()));
    }
    // No stored value takes the configured default; a stored "0" is raised to 1, as in
    // store_max_active.
    std::uint64_t max_active = stored_max_active->value_or(config.default_max_active);
    if (max_active == 0) {
        max_active = 1;
    }

    auto engine = engine::create_engine(config.engine_config, env.client_settings);
    if (!engine) {
        return std::unexpected(ManagerError(engine.error()));
    }
    auto limiter = engine::RateLimiter::create(*global_rate, *env.clock);
    // A runner from the environment is kept; only an absent one falls back to the engine's own.
    if (!env.runner) {
        env.runner = engine_runner(env);
    }

    auto manager = std::make_shared<DownloadManager>(
        std::make_shared<const engine::Engine>(std::move(*engine)), std::move(config),
        std::move(limiter), std::move(store), max_active, env);

    // Recovery finishes before the manager is returned, so no caller can start a download over
    // unrepaired rows; on failure the manager is dropped here and its destructor runs.
    if (auto recovered = recover_downloads(*manager->store, manager->fs); !recovered) {
        return std::unexpected(recovered.error());
    }
    return manager;
}

runtime::BroadcastReceiver<StateChange> subscribe(DownloadManager& manager) {
    return manager.state_changes.subscribe();
}

void send_state_change(DownloadManager& manager, const base::Uuid& id, store::DownloadState state) {
    manager.state_changes.send(StateChange{id, state});
}

bool is_partial_file_path(const std::filesystem::path& path) {
    // The lenient reading of the text: a non-UTF-8 name still ends in the same bytes.
    const std::string& text = path.native();
    // Only names ending in engine::partial_suffix match, so remove_partial_file never deletes a
    // final file named by a row.
    return text.ends_with(engine::partial_suffix);
}

void remove_partial_file(platform::FileSystem& fs, const std::filesystem::path& path) {
    if (is_partial_file_path(path)) {
        (void)fs.remove(path);
    }
}

void remove_partial_file(DownloadManager& manager, const std::filesystem::path& path) {
    remove_partial_file(manager.fs, path);
}

std::expected<void, ManagerError> reset_job(DownloadManager& manager, const base::Uuid& id) {
    // A plan that cannot be read stops the reset before any file is removed.
    auto plan = manager.store->load_saved_plan(id);
    if (!plan) {
        return std::unexpected(ManagerError(plan.error()));
    }
    if (plan->has_value()) {
        remove_partial_file(manager, (*plan)->partial_path);
    }
    return from_store(manager.store->reset_download(id));
}

bool is_usable_plan(const store::SavedPlan& plan) {
    // A plan lacking a total size, a strong ETag or any segment cannot be continued; resume_job
    // answers such a plan with NotResumable.
    return plan.total_bytes.has_value() && plan.strong_etag.has_value() && !plan.segments.empty();
}

}  // namespace quillo::core
