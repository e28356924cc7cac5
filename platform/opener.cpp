/*
 * Implements RecordingOpener. Each open or reveal call is appended to a list and answered from a
 * failure text scripted for its action. One mutex guards the list and both texts, so calls from
 * several threads are kept whole and in order.
 */
#include "platform/opener.h"

namespace quillo::platform {

OpenResult RecordingOpener::open_path(const std::filesystem::path& path, std::stop_token) {
    return record(Action::Open, path);
}

OpenResult RecordingOpener::reveal_path(const std::filesystem::path& path, std::stop_token) {
    return record(Action::Reveal, path);
}

// Passing no message clears the failure, so later calls of that action succeed again.
void RecordingOpener::fail(Action action, std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    (action == Action::Open ? open_failure_ : reveal_failure_) = std::move(message);
}

std::vector<RecordingOpener::Call> RecordingOpener::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

OpenResult RecordingOpener::record(Action action, const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    calls_.push_back({action, path});
    // The failure is copied into the error, so it stays set for every later call.
    const auto& failure = action == Action::Open ? open_failure_ : reveal_failure_;
    if (failure) {
        return std::unexpected(*failure);
    }
    return {};
}

}  // namespace quillo::platform
