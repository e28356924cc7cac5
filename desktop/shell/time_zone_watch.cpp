#include "desktop/shell/time_zone_watch.h"

#include <utility>

namespace quillo::desktop::shell {

TimeZoneWatch::TimeZoneWatch(EventSink& events, runtime::TimerService& timers, Reader read)
    : events_(events), timers_(timers), read_(std::move(read)) {}

TimeZoneWatch::~TimeZoneWatch() {
    timer_.cancel();
}

void TimeZoneWatch::start() {
    if (started_.exchange(true)) {
        return;
    }
    known_ = read_();
    timer_ = timers_.every(
        time_zone_period, [this] { look(); }, false);
}

void TimeZoneWatch::look() {
    try {
        std::optional<std::string> now = read_();
        if (now == known_) {
            return;
        }
        events_.emit(event_time_zone, now ? Json(*now) : Json());
        known_ = std::move(now);
    } catch (...) {
        // Out of memory: the zone stays unknown as changed, so the next look sends it.
    }
}

}  // namespace quillo::desktop::shell
