#include "desktop/shell/app.h"

#include <iostream>

#include "runtime/timed_wait.h"

namespace quillo::desktop::shell {

namespace {

constexpr std::size_t command_threads = 4;

}  // namespace

App::App(gui::Gui& gui_layer, std::vector<std::string> arguments, ShellServices shell_services)
    : gui(gui_layer),
      args(std::move(arguments)),
      services(std::move(shell_services)),
      // Shared without owning: the window layer outlives the application handle.
      events(std::shared_ptr<void>(), &gui_layer),
      command_pool(std::make_unique<runtime::ThreadPool>(command_threads)),
      long_lane(std::make_unique<runtime::LongLane>()),
      shell_tasks(std::make_unique<runtime::ThreadPool>(1)) {}

App::~App() {
    stop();
}

std::ostream& App::log() const {
    return services.log != nullptr ? *services.log : std::cerr;
}

std::shared_ptr<media::Media> App::media() const {
    std::lock_guard lock(media_mutex_);
    return media_;
}

void App::register_media(std::shared_ptr<media::Media> media) {
    std::lock_guard lock(media_mutex_);
    media_ = std::move(media);
}

std::shared_ptr<core::DownloadManager> App::manager() const {
    return state ? state->manager : nullptr;
}

void App::end_long_commands() {
    {
        std::lock_guard lock(long_commands_ended_mutex_);
        if (!long_commands_ended_at_) {
            long_commands_ended_at_ = base::system_clock().steady_now();
        }
    }
    if (long_lane) {
        long_lane->stop_others();
    }
    // The automatic check too: one waiting for the downloads would find them stopped by the
    // quit and install and restart the program instead of letting it end.
    if (update_checks) {
        update_checks->stop();
    }
}

void App::stop() {
    // First, so that they end while the rest is stopped.
    end_long_commands();
    // Real time: the user waits for the way out, whatever clock the program's timers run on.
    // Counted from their stop, which Quit makes before it stops the downloads: the commands
    // have had the downloads' time to end as well.
    const base::Clock& clock = base::system_clock();
    base::Clock::SteadyTime ended_at;
    {
        std::lock_guard lock(long_commands_ended_mutex_);
        ended_at = *long_commands_ended_at_;
    }
    if (long_lane &&
        !long_lane->close(clock, runtime::deadline_after(ended_at, long_commands_quit_limit))) {
        log() << "a long command did not end when it was stopped; the program ends without it\n"
              << std::flush;
        if (services.end_process) {
            services.end_process();
        }
    }
    // The ticker, the listener and the watcher post to the window layer and read the manager.
    shell_events.reset();
    if (bridge_thread.joinable()) {
        bridge_thread.request_stop();
        bridge_thread.join();
    }
    // Running tasks and commands finish; queued ones are answered as canceled. The commands
    // use the update checker and the video tools, so they go first.
    shell_tasks.reset();
    command_pool.reset();
    update_checks.reset();
    if (tool_update) {
        tool_update->stop();
        tool_update.reset();
    }
    command_context.reset();
    long_lane.reset();
    register_media(nullptr);
    state.reset();
}

}  // namespace quillo::desktop::shell
