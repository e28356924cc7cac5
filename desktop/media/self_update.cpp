/*
 * A jthread started by ToolSelfUpdate waits a first delay and then runs check_once once per
 * period. A check gives up when a video download is running, when the tools are missing, or when
 * the last successful update is younger than the minimum age. Otherwise it takes the install lock
 * and runs yt-dlp with "-U" under a time limit. A successful run stores the current Unix second as
 * the last-update setting. A Stopped result ends the thread; any other result, or an exception,
 * leaves the next period to try again.
 */
#include "desktop/media/self_update.h"

#include <exception>
#include <system_error>

#include "core/queue.h"
#include "core/settings.h"
#include "desktop/media/tool_output.h"
#include "platform/child_process.h"
#include "runtime/timed_wait.h"

namespace quillo::desktop::media {

namespace {

enum class RunEnd : std::uint8_t { Succeeded, Failed, Stopped };

// Jobs with a media format are the video downloads; a failure to list the jobs counts as none
// running.
bool video_download_running(core::DownloadManager& manager) {
    auto jobs = core::list_jobs(manager);
    if (!jobs) {
        return false;
    }
    for (const store::DownloadRecord& job : *jobs) {
        if (job.media_format && core::is_running(manager, job.id)) {
            return true;
        }
    }
    return false;
}

// A failed read, a missing value or an unparsable one all count as 0, so the next check finds an
// update due.
std::uint64_t last_update(core::DownloadManager& manager) {
    auto stored = core::get_app_setting(manager, last_update_setting);
    if (!stored || !*stored) {
        return 0;
    }
    return core::parse_decimal_setting(**stored).value_or(0);
}

RunEnd run_updater(const Media& media, const base::Clock& clock, std::stop_token stop) {
    // One deadline covers both the reading and the wait, so the limit applies to the whole run.
    const platform::IoWait limit{
        .stop = stop,
        .clock = &clock,
        .deadline = runtime::deadline_after(clock.steady_now(), self_update_time_limit)};
    auto child = platform::ChildProcess::start(
        tool_command(*media.tools_folder(), *media.yt_dlp_path(), {"-U"}));
    if (!child) {
        return RunEnd::Failed;
    }
    // The output is read only to let the streams drain until both close; its text is thrown away.
    auto read = child->read_output([](platform::ChildStream, std::string_view) {},
                                   platform::ChildProcess::ReadUntil::AllClosed, limit);
    platform::IoResult<platform::ChildExit> exit = std::unexpected(platform::IoError{});
    exit = read ? child->wait(limit) : std::unexpected(read.error());
    // A failed read or wait, the deadline or a stop among them, kills the process tree. The stop
    // token then tells Stopped apart from Failed.
    if (!exit) {
        child->kill_tree();
        return stop.stop_requested() ? RunEnd::Stopped : RunEnd::Failed;
    }
    return exit->code == 0 ? RunEnd::Succeeded : RunEnd::Failed;
}

}  // namespace

UpdateCheck check_once(core::DownloadManager& manager, Media& media, const base::Clock& clock,
                       std::stop_token stop) {
    if (video_download_running(manager)) {
        return UpdateCheck::Busy;
    }
    if (!tools_installed(media)) {
        return UpdateCheck::NotInstalled;
    }
    const auto now = static_cast<std::uint64_t>(clock.now_unix_ms() / 1000);
    const std::uint64_t last = last_update(manager);
    // A stored time later than now counts as age 0, so with last 1000 and now 900 the check
    // answers TooEarly.
    const std::uint64_t age = last > now ? 0 : now - last;
    if (age < self_update_min_age_seconds) {
        return UpdateCheck::TooEarly;
    }
    // Taken only after the cheaper checks; this waits while an installation holds the lock.
    auto permit = media.install_lock().acquire(stop);
    if (!permit) {
        return UpdateCheck::Stopped;
    }
    switch (run_updater(media, clock, stop)) {
        case RunEnd::Succeeded:
            // A failed write only means the next check updates again.
            (void)core::set_app_setting(manager, last_update_setting, std::to_string(now));
            return UpdateCheck::Updated;
        case RunEnd::Stopped:
            return UpdateCheck::Stopped;
        case RunEnd::Failed:
            break;
    }
    return UpdateCheck::Failed;
}

void run_tool_self_update(std::stop_token stop, core::DownloadManager& manager, Media& media,
                          const base::Clock& clock) {
    auto due = runtime::deadline_after(clock.steady_now(), self_update_first_delay);
    // Each pass sleeps until the due time first; a true answer from sleep_until ends the thread.
    while (!runtime::sleep_until(clock, stop, due)) {
        try {
            if (check_once(manager, media, clock, stop) == UpdateCheck::Stopped) {
                return;
            }
        } catch (const std::exception&) {
            // Nothing to tell anyone: the next check tries again.
        }
        // The period counts from the end of a check, so a long update pushes the next check later.
        due = runtime::deadline_after(clock.steady_now(), self_update_check_period);
    }
}

std::expected<std::unique_ptr<ToolSelfUpdate>, std::string> ToolSelfUpdate::start(
    std::shared_ptr<core::DownloadManager> manager, std::shared_ptr<Media> media,
    const base::Clock& clock) {
    std::unique_ptr<ToolSelfUpdate> task(new ToolSelfUpdate(std::move(manager), std::move(media)));
    try {
        // The thread uses raw pointers into the shared objects the task holds, and the destructor
        // joins it before those are released. The clock is captured by reference and must outlive
        // the task.
        task->thread_ = std::jthread([&clock, manager = task->manager_.get(),
                                      media = task->media_.get()](std::stop_token stop) {
            run_tool_self_update(stop, *manager, *media, clock);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return task;
}

ToolSelfUpdate::~ToolSelfUpdate() {
    stop();
}

// The joinable check makes a second call, or the destructor after an explicit stop, do nothing.
void ToolSelfUpdate::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

}  // namespace quillo::desktop::media
