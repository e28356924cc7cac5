#pragma once
// The link last copied to the clipboard, kept for a few seconds so that the page can still ask
// for it when the user opens the add dialog right after copying. The clipboard watcher writes
// it; the page's `clipboard_link` command takes it. One store per process, shared by both.
//
// A link is handed out at most once: by the page command, or never when the watcher already
// announced it by its event. It counts as recent while fewer than 15 whole seconds have passed
// since it was stored (14.999 s still gives it, 15 s no longer).
//
// THREADS. Every member may be called from any thread; one mutex serializes them, so two
// racing takes hand the link to only one of them.

#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace quillo::desktop {

struct RecentClipboardLink {
    // The last new clipboard text, trimmed, when it was one http or https link.
    std::optional<std::string> link;
    base::Clock::SteadyTime stored_at{};
    // Already announced by the event or handed to the page.
    bool taken = false;
};

class ClipboardLinkStore {
  public:
    // `clock` must outlive the store.
    explicit ClipboardLinkStore(const base::Clock& clock) : clock_(clock) {}
    ClipboardLinkStore(const ClipboardLinkStore&) = delete;
    ClipboardLinkStore& operator=(const ClipboardLinkStore&) = delete;

    // The clipboard changed: `link` is the new text when it was one link, none when it was
    // anything else (which forgets the previous link). Either way nothing is handed out yet.
    void store(std::optional<std::string> link) noexcept;
    // The watcher announced the stored link by its event, so the page command must not hand it
    // out again. Nothing when no link is stored.
    void mark_taken() noexcept;
    // The stored link, when it was not yet handed out and is recent; marks it handed out.
    // Never fails: a link that cannot be copied counts as none.
    [[nodiscard]] std::optional<std::string> take_recent_clipboard_link() noexcept;

  private:
    const base::Clock& clock_;
    std::mutex mutex_;
    RecentClipboardLink record_;
};

}  // namespace quillo::desktop
