#pragma once
// Noticing links the user copies. Every 800 ms the clipboard's text is read; when it changed
// and is one http(s) link, it is kept for the page's clipboard_link command (a few seconds,
// handed out once), and when it points to a file of a known type or to a video site, and
// clipboard watching is on, the page hears of it ("clipboard_link") and the main window comes
// forward. The text found at start is never announced.
//
// A link is the trimmed text when it has no white space inside, begins with "http://" or
// "https://" (lower case) and is at most 8192 bytes long, the longest link the add dialog
// takes: a longer text is neither kept nor announced.
//
// THREADS. The watcher is a thread of its own. It touches no window: the clipboard is read on
// the main thread through the window layer, and the show is posted. observe() is the decision
// of one reading and is called by that thread only; the destructor stops and joins it.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "desktop/app/clipboard_link.h"

namespace quillo::desktop::shell {

inline constexpr std::string_view event_clipboard_link = "clipboard_link";
inline constexpr std::chrono::milliseconds clipboard_period{800};
// How long one reading may wait for the main thread before it counts as unreadable.
inline constexpr std::chrono::milliseconds clipboard_read_budget{2000};

// The trimmed text when it counts as one link.
[[nodiscard]] std::optional<std::string_view> clipboard_link_token(std::string_view text);
// A link to a file with a known type (its last path segment's extension), or to a video site.
[[nodiscard]] bool worth_announcing(std::string_view link);

struct ClipboardWatcherHooks {
    // The clipboard's text; none when it holds none or cannot be read in time.
    std::function<std::optional<std::string>(std::stop_token)> read;
    // Whether announcing is on (the watch_clipboard setting).
    std::function<bool()> watching;
    // Tells the page and brings the main window forward.
    std::function<void(const std::string& link)> announce;
};

class ClipboardWatcher {
  public:
    // `links` and `clock` must outlive the watcher.
    ClipboardWatcher(ClipboardLinkStore& links, const base::Clock& clock,
                     ClipboardWatcherHooks hooks);
    ~ClipboardWatcher() = default;  // the thread is stopped and joined
    ClipboardWatcher(const ClipboardWatcher&) = delete;
    ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

    // Takes the clipboard's present text as the known one and starts polling. Once.
    void start();
    // One reading (none: nothing readable). Whether it announced.
    bool observe(const std::optional<std::string>& text);
    // The text the next reading is compared with.
    void set_last(std::string text) { last_ = std::move(text); }
    [[nodiscard]] std::uint64_t readings() const { return readings_.load(); }

  private:
    void run(std::stop_token stop);

    ClipboardLinkStore& links_;
    const base::Clock& clock_;
    ClipboardWatcherHooks hooks_;
    std::string last_;
    std::atomic<std::uint64_t> readings_{0};
    std::jthread thread_;
};

}  // namespace quillo::desktop::shell
