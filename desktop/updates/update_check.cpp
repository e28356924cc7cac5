/*
 * Runs update checks for UpdateChecks through three roads into one routine. run_update_check
 * admits one check at a time through an atomic flag and stamps its start time. It then merges the
 * caller's stop token with the object's shutdown source before check_steps walks through setup,
 * check, download, the wait for running downloads, install and restart, emitting a status event
 * per step. The automatic loop thread, the focus pool and check_for_updates all go through
 * run_update_check. LimitRestore hands the manager its download limit back when an install does
 * not end in a restart.
 */
#include "desktop/updates/update_check.h"

#include <exception>
#include <utility>

#include "core/control.h"
#include "core/queue.h"
#include "desktop/app/app_settings.h"
#include "runtime/cancel.h"
#include "runtime/timed_wait.h"

namespace quillo::desktop::updates {

const std::string_view text_already_running = "An update check is already running.";
// QUILLO_VERSION is pasted in by string-literal concatenation.
const std::string_view text_latest_version = "You have the latest version (" QUILLO_VERSION ")";
const std::string_view prefix_check_failed = "Could not check for updates: ";
const std::string_view prefix_download_failed = "Update download failed: ";
const std::string_view prefix_install_failed = "Update install failed: ";

namespace {

constexpr std::string_view text_check_stopped = "The update check was stopped.";

UpdateOutcome success(std::string_view text) {
    return {UpdateOutcome::Kind::Success, std::string(text)};
}
UpdateOutcome failure(std::string text) {
    return {UpdateOutcome::Kind::Failure, std::move(text)};
}
UpdateOutcome failure(std::string_view prefix, const std::string& text) {
    return failure(std::string(prefix) + text);
}

// Rethrows the exception being handled to read its text, so it may only be called inside a catch
// block. An exception not derived from std::exception gives a fixed text.
std::string exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unexpected error";
    }
}

// An updater step whose exception counts as its failure, with the exception's text.
template <class F>
auto guarded(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (...) {
        // The unexpected string converts into the step's std::expected error type, so this works
        // for steps whose error is built from a string.
        return std::unexpected(exception_text());
    }
}

// Gives the manager back its limit of downloads at once, unless the install went through or
// the check was stopped: the program is quitting then, or leaving for a copy that runs the
// same downloads, and must not start them again on its way out.
class LimitRestore {
  public:
    // previous is the limit read before the graceful stop; stop is the check's merged token.
    LimitRestore(core::DownloadManager& manager, std::uint64_t previous, std::stop_token stop)
        : manager_(manager), previous_(previous), stop_(std::move(stop)) {}
    ~LimitRestore() {
        // A previous limit of 0 means downloads were already held back, so there is nothing to
        // give back.
        if (!armed_ || previous_ == 0 || stop_.stop_requested()) {
            return;
        }
        std::uint64_t stopped = 0;
        // Restores the limit only if it still holds 0, the value the graceful stop leaves; any
        // other limit set meanwhile stays. With previous 3, the 0 becomes 3 and the queue is
        // pumped to start what waited.
        if (manager_.max_active.compare_exchange_strong(stopped, previous_)) {
            core::pump_queue(manager_);
        }
    }
    void disarm() { armed_ = false; }

  private:
    core::DownloadManager& manager_;
    std::uint64_t previous_;
    std::stop_token stop_;
    bool armed_ = true;
};

}  // namespace

UpdateChecks::UpdateChecks(UpdaterFactory make_updater, EventSink& events,
                           std::shared_ptr<core::DownloadManager> manager, const base::Clock& clock)
    : make_updater_(std::move(make_updater)),
      events_(events),
      manager_(std::move(manager)),
      clock_(clock) {}

// shutdown_ is stopped first, so a check on any thread ends its wait. The loop thread is then
// stopped and joined before the members it uses go away.
UpdateChecks::~UpdateChecks() {
    shutdown_.request_stop();
    if (loop_.joinable()) {
        loop_.request_stop();
        loop_.join();
    }
    // focus_pool_ joins its running check, which the stop above ends early.
}

std::optional<base::Clock::SteadyTime> UpdateChecks::last_update_check() const {
    std::lock_guard lock(last_mutex_);
    return last_update_check_;
}

void UpdateChecks::emit(UpdateStatus status) {
    try {
        events_.emit(update_status_event, to_json(status));
    } catch (...) {
        // A lost event must not stop the check.
    }
}

bool UpdateChecks::auto_update_on() const {
    return read_app_flag(*manager_, app_flags::auto_update);
}

UpdateOutcome UpdateChecks::run_update_check(std::stop_token stop) {
    // exchange returns the old value. True means another check holds the flag, so this call leaves
    // the flag, the stamp and the events alone.
    if (update_check_running_.exchange(true)) {
        return success(text_already_running);
    }
    bool restarting = false;
    // Cleared on every way out, exceptions included; a restart leaves it set, since this
    // process is on its way out and must not start another install.
    struct ClearFlag {
        std::atomic<bool>& flag;
        const bool& keep;
        ~ClearFlag() {
            if (!keep) {
                flag.store(false);
            }
        }
    } clear{update_check_running_, restarting};
    {
        std::lock_guard lock(last_mutex_);
        // Stamped before any step, so even a failed setup counts as a check for the 120 s focus
        // gap.
        last_update_check_ = clock_.steady_now();
    }
    // check_steps sees a single token, fed by both the caller's token and shutdown_; the links
    // live until the return.
    std::stop_source merged;
    const runtime::StopLink by_caller(stop, merged);
    const runtime::StopLink by_shutdown(shutdown_.get_token(), merged);
    try {
        return check_steps(merged.get_token(), restarting);
    } catch (...) {
        // Exceptions outside the guarded updater steps also end as a check failure with their
        // text.
        return failure(prefix_check_failed, exception_text());
    }
}

UpdateOutcome UpdateChecks::check_steps(std::stop_token stop, bool& restarting) {
    // A stop already requested, as after stop(), ends the check before an updater is made.
    if (stop.stop_requested()) {
        return failure(std::string(text_check_stopped));
    }
    auto made = guarded([&] { return make_updater_(); });
    if (!made) {
        return failure(std::move(made.error()));
    }
    // A factory that returns no updater and no error is also a failure.
    if (!*made) {
        return failure(std::string("the updater could not be set up"));
    }
    Updater& updater = **made;

    auto checked = guarded([&] { return updater.check(stop); });
    if (!checked) {
        emit({"error", std::nullopt, checked.error()});
        return failure(prefix_check_failed, checked.error());
    }
    // The check yields an optional update; an empty one means the feed offers nothing newer.
    if (!checked->has_value()) {
        emit({"none", std::nullopt, std::nullopt});
        return success(text_latest_version);
    }
    const Update update = std::move(**checked);
    const std::string& version = update.version;
    emit({"downloading", version, std::nullopt});

    auto package = guarded([&] { return updater.download(update, stop); });
    if (!package) {
        emit({"error", version, package.error()});
        return failure(prefix_download_failed, package.error());
    }

    core::DownloadManager& manager = *manager_;
    // Each pass emits waiting and sleeps download_wait_step, 60 s; a true result from sleep_until
    // is taken as a stop. Downloads that end mid-sleep are only noticed at the deadline.
    while (core::active_count(manager) > 0) {
        emit({"waiting", version, std::nullopt});
        const auto deadline = runtime::deadline_after(clock_.steady_now(), download_wait_step);
        if (runtime::sleep_until(clock_, stop, deadline)) {
            return failure(std::string(text_check_stopped));
        }
    }
    // The downloads may have ended because the program is quitting.
    if (stop.stop_requested()) {
        return failure(std::string(text_check_stopped));
    }

    emit({"installing", version, std::nullopt});
    // The limit is read before stop_active_downloads changes it, so the restore gets the value
    // that was in force. restore watches the same stop token, so a quit in between leaves the
    // limit alone.
    LimitRestore restore(manager, manager.max_active.load(), stop);
    (void)core::stop_active_downloads(manager, graceful_stop_limit);

    auto installed = guarded([&] { return updater.install(*package); });
    // Swapping with an empty buffer frees the package's memory before the restart step.
    PackageBytes().swap(*package);
    if (!installed) {
        emit({"error", version, installed.error()});
        return failure(prefix_install_failed, installed.error());
    }
    // Copied under the lock, so a set_succession call from another thread cannot change it while
    // restart uses it.
    const Succession succession = [&] {
        std::lock_guard lock(succession_mutex_);
        return succession_;
    }();
    auto restarted = guarded([&] { return updater.restart(succession, stop); });
    if (!restarted) {
        emit({"error", version, restarted.error()});
        return failure(prefix_install_failed, restarted.error());
    }
    // After a successful restart the limit is kept, and restarting tells ClearFlag to leave the
    // running flag set.
    restore.disarm();
    restarting = true;
    return {UpdateOutcome::Kind::Restarting, {}};
}

void UpdateChecks::stop() {
    shutdown_.request_stop();
}

void UpdateChecks::set_succession(Succession succession) {
    std::lock_guard lock(succession_mutex_);
    succession_ = std::move(succession);
}

void UpdateChecks::start_auto_update_loop() {
    std::lock_guard lock(loop_mutex_);
    if (loop_.joinable()) {
        return;
    }
    // The jthread hands its own stop token to the loop; the destructor requests that stop and
    // joins.
    loop_ = std::jthread([this](std::stop_token stop) {
        try {
            run_auto_update_loop(stop);
        } catch (...) {
            // The loop ends; the other roads still work.
        }
    });
}

void UpdateChecks::run_auto_update_loop(std::stop_token stop) {
    // The deadline is taken and loop_sleeps_ counted before sleeping, so a test that sees the
    // count can step the clock past the deadline.
    auto sleep = [&](std::chrono::seconds wait) {
        const auto deadline = runtime::deadline_after(clock_.steady_now(), wait);
        loop_sleeps_.fetch_add(1);
        return runtime::sleep_until(clock_, stop, deadline);
    };
    if (sleep(first_auto_check_delay)) {
        return;
    }
    for (;;) {
        // The setting is read again on each pass, so a change takes effect at the next pass.
        if (auto_update_on()) {
            (void)run_update_check(stop);
        }
        // Counted from the end of the check, so a check that waited for downloads delays the
        // next one by as long.
        if (sleep(auto_check_interval)) {
            return;
        }
    }
}

bool UpdateChecks::check_updates_on_focus() {
    if (!auto_update_on()) {
        return false;
    }
    {
        std::lock_guard lock(last_mutex_);
        // With no check yet, a focus checks at once. Otherwise a focus within 120 s of the last
        // start is refused, and one exactly 120 s later is allowed.
        if (last_update_check_ && clock_.steady_now() - *last_update_check_ < focus_check_gap) {
            return false;
        }
    }
    (void)focus_pool_.spawn([this] { (void)run_update_check(); });
    return true;
}

std::expected<std::optional<std::string>, UpdateError> UpdateChecks::check_for_updates(
    std::stop_token stop) {
    UpdateOutcome outcome = run_update_check(stop);
    switch (outcome.kind) {
        case UpdateOutcome::Kind::Success:
            return std::move(outcome.text);
        case UpdateOutcome::Kind::Failure:
            return std::unexpected(UpdateError{"update", std::move(outcome.text)});
        // Restarting has no text; the empty optional tells the command layer not to answer.
        case UpdateOutcome::Kind::Restarting:
            break;
    }
    return std::nullopt;
}

}  // namespace quillo::desktop::updates
