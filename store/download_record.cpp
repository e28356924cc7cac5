#include "store/download_record.h"

#include <algorithm>
#include <array>

namespace quillo::store {
namespace {

constexpr std::array<std::string_view, 8> state_names = {
    "queued",     "downloading", "waiting_retry", "paused",
    "finalizing", "completed",   "failed",        "canceled",
};

}  // namespace

std::string_view state_name(DownloadState state) {
    return state_names[static_cast<std::size_t>(state)];
}

std::expected<DownloadState, StoreError> parse_state(std::string_view text) {
    const auto found = std::find(state_names.begin(), state_names.end(), text);
    if (found == state_names.end()) {
        return std::unexpected(StoreError::state(std::string(text)));
    }
    return static_cast<DownloadState>(found - state_names.begin());
}

std::int64_t priority_number(Priority priority) {
    return static_cast<std::int64_t>(priority);
}

Priority priority_from_number(std::int64_t stored) {
    switch (stored) {
        case 0:
            return Priority::Low;
        case 2:
            return Priority::High;
        default:
            return Priority::Normal;
    }
}

std::int64_t now_unix_ms(const base::Clock& clock) {
    return std::max<std::int64_t>(0, clock.now_unix_ms());
}

}  // namespace quillo::store
