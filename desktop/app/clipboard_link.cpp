#include "desktop/app/clipboard_link.h"

#include <chrono>

namespace quillo::desktop {

namespace {

// Whole seconds, counted down to the second as the age is shown: 14.999 s is 14.
constexpr std::chrono::seconds::rep max_age_whole_seconds = 14;

}  // namespace

void ClipboardLinkStore::store(std::optional<std::string> link) noexcept {
    const auto now = clock_.steady_now();
    std::lock_guard lock(mutex_);
    record_.link = std::move(link);
    record_.stored_at = now;
    record_.taken = false;
}

void ClipboardLinkStore::mark_taken() noexcept {
    std::lock_guard lock(mutex_);
    if (record_.link) {
        record_.taken = true;
    }
}

std::optional<std::string> ClipboardLinkStore::take_recent_clipboard_link() noexcept {
    const auto now = clock_.steady_now();
    std::lock_guard lock(mutex_);
    if (!record_.link || record_.taken) {
        return std::nullopt;
    }
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - record_.stored_at);
    if (age.count() > max_age_whole_seconds) {
        return std::nullopt;
    }
    try {
        std::optional<std::string> copy = *record_.link;
        record_.taken = true;
        return copy;
    } catch (...) {
        // Out of memory while copying: the link stays where it is, for a later ask.
        return std::nullopt;
    }
}

}  // namespace quillo::desktop
