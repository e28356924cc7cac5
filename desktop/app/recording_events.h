#pragma once
// The event sink of tests: remembers every event in the order emitted, from any thread.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app/events.h"

namespace quillo::desktop {

class RecordingEventSink final : public EventSink {
  public:
    using Event = std::pair<std::string, Json>;

    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace quillo::desktop
