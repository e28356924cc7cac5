#pragma once
// What the program hands to every command besides the page's arguments: the application state
// with the download manager, the video tools' state and the services. A context never changes
// once made: the shell makes a new one each time its set-up registers more, all before the
// page can call anything, and every call shares the one it was dispatched with, read-only. A
// member left empty makes the commands that need it answer "unavailable".

#include <memory>
#include <stop_token>

#include "desktop/app/app_state.h"
#include "desktop/app/events.h"
#include "desktop/commands/joined_calls.h"
#include "desktop/commands/latest_per_caller.h"
#include "desktop/commands/services.h"
#include "desktop/media/installer.h"
#include "desktop/media/media.h"
#include "runtime/long_lane.h"
#include "runtime/thread_pool.h"

namespace quillo::desktop::commands {

struct CommandContext {
    // Run the calls: the short ones on `pool`, the long ones (that wait on the network, a child
    // process or another program) each on a thread of `long_lane`, so that a short call never
    // queues behind a long one. Stopping the lane ends the long calls' waits (the program
    // quits or is being replaced) and refuses new ones. Not owned: both must outlive every call
    // dispatched with this context (the shell closes them before it drops the context; the
    // calls still waiting are answered as canceled).
    runtime::ThreadPool* pool = nullptr;
    runtime::LongLane* long_lane = nullptr;
    std::shared_ptr<AppState> app;
    std::shared_ptr<media::Media> media;
    std::shared_ptr<const PathResolver> paths;
    std::shared_ptr<Opener> opener;
    std::shared_ptr<Autostart> autostart;
    std::shared_ptr<ClipboardStore> clipboard;
    UpdateCheck check_for_updates;
    // Where the events of long commands go (the video tools' install progress).
    std::shared_ptr<EventSink> events;
    // Where media_install fetches the tools from; the publishers' releases unless a test serves
    // its own.
    media::ToolReleases tool_releases;
    // The probes of each window: a newer one ends the older. The shell gives every context of a
    // run the same one, so that no replacement forgets a probe that is running.
    std::shared_ptr<LatestPerCaller> probes = std::make_shared<LatestPerCaller>();
    // The running calls that later calls of the same command join. Shared like the probes.
    std::shared_ptr<JoinedCalls> joined = std::make_shared<JoinedCalls>();
};

}  // namespace quillo::desktop::commands
