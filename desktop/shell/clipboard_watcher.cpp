/*
 * Polls the clipboard on a thread of its own, turns each changed text into at most one link,
 * stores it for the page and announces the worthwhile ones. start() spawns the thread, which runs
 * run(): it seeds last_ from one reading and then, every clipboard_period until the stop token
 * fires, hands a new reading to observe(). observe() compares the reading with last_, stores the
 * link token and decides whether to announce it.
 */
#include "desktop/shell/clipboard_watcher.h"

#include <iostream>
#include <utility>

#include "base/utf8.h"
#include "desktop/commands/downloads.h"
#include "desktop/commands/folders.h"
#include "desktop/media/video_sites.h"
#include "net/url.h"
#include "runtime/timed_wait.h"

namespace quillo::desktop::shell {

std::optional<std::string_view> clipboard_link_token(std::string_view text) {
    // The text is validated first, so the lossy decode below reads every character as it is.
    if (!base::is_valid_utf8(text)) {
        return std::nullopt;
    }
    const std::string_view token = base::trim_white_space(text);
    // The length counts only the trimmed token, not the white space around it.
    if (token.size() > commands::max_link_bytes ||
        !(token.starts_with("http://") || token.starts_with("https://"))) {
        return std::nullopt;
    }
    // The token is decoded to code points so that non-ASCII white space inside it also rejects the
    // text.
    for (const char32_t c : base::decode_utf8_lossy(token)) {
        if (base::is_white_space(c)) {
            return std::nullopt;
        }
    }
    return token;
}

bool worth_announcing(std::string_view link) {
    if (auto url = net::Url::parse(link)) {
        if (auto segment = commands::last_path_segment(*url)) {
            if (commands::category_for_file(*segment)) {
                return true;
            }
        }
    }
    return media::is_video_site(link);
}

ClipboardWatcher::ClipboardWatcher(ClipboardLinkStore& links, const base::Clock& clock,
                                   ClipboardWatcherHooks hooks)
    : links_(links), clock_(clock), hooks_(std::move(hooks)) {}

void ClipboardWatcher::start() {
    if (thread_.joinable()) {
        return;
    }
    thread_ = std::jthread([this](std::stop_token stop) {
        try {
            run(stop);
        } catch (...) {
            std::cerr << "clipboard watcher stopped\n";
        }
    });
}

bool ClipboardWatcher::observe(const std::optional<std::string>& text) {
    readings_.fetch_add(1);
    // An unreadable clipboard leaves last_ as it was, so the same text coming back after a failed
    // read still counts as unchanged.
    if (!text || *text == last_) {
        return false;
    }
    last_ = *text;
    const std::optional<std::string_view> token = clipboard_link_token(last_);
    // Kept whether or not watching is on: the page's command still finds it.
    links_.store(token ? std::optional<std::string>(*token) : std::nullopt);
    if (!token || (hooks_.watching && !hooks_.watching()) || !worth_announcing(*token)) {
        return false;
    }
    links_.mark_taken();
    if (hooks_.announce) {
        hooks_.announce(std::string(*token));
    }
    return true;
}

void ClipboardWatcher::run(std::stop_token stop) {
    // The text present at start becomes last_ without going through observe(), so it is neither
    // stored nor announced.
    last_ = hooks_.read(stop).value_or(std::string());
    while (!runtime::sleep_until(clock_, stop,
                                 runtime::deadline_after(clock_.steady_now(), clipboard_period))) {
        try {
            (void)observe(hooks_.read(stop));
        } catch (...) {
            // Out of memory on a huge text: this reading is skipped, the next one compares
            // with the last text that was taken.
        }
    }
}

}  // namespace quillo::desktop::shell
