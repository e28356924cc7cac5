#pragma once
// What the program hands to every command besides the page's arguments: the application state
// with the download manager, the video tools' state and the services. The shell fills one
// context at start, before the page can call anything, and never changes it afterwards; every
// call shares it, read-only. A member left empty makes the commands that need it answer
// "unavailable".

#include <memory>

#include "desktop/app/app_state.h"
#include "desktop/app/events.h"
#include "desktop/commands/services.h"
#include "desktop/media/media.h"
#include "runtime/thread_pool.h"

namespace quillo::desktop::commands {

struct CommandContext {
    // Runs every call. Not owned: it must outlive every call dispatched with this context (the
    // shell drops it before the context, which answers the calls still waiting).
    runtime::ThreadPool* pool = nullptr;
    std::shared_ptr<AppState> app;
    std::shared_ptr<media::Media> media;
    std::shared_ptr<const PathResolver> paths;
    std::shared_ptr<Opener> opener;
    std::shared_ptr<Autostart> autostart;
    std::shared_ptr<ClipboardStore> clipboard;
    UpdateCheck check_for_updates;
    std::shared_ptr<EventSink> events;
};

}  // namespace quillo::desktop::commands
