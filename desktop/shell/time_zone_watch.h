#pragma once
// The page's dates in the system's time zone. The page's script engine reads the zone once per
// web process and keeps it, so the page is told the zone's name (base/time_zone.h): it asks at
// load (the time_zone command), and every few seconds the name is looked at again; when it
// changed, it goes to the page as one "time_zone" event, the name or null (no name: the page
// keeps its own zone). Nothing is sent while the zone stays.
//
// THREADS. start() once, from any thread; the looks run on the shell's timer thread. The
// destructor cancels them and waits for a running one.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_zone.h"
#include "desktop/app/events.h"
#include "runtime/timer.h"

namespace quillo::desktop::shell {

inline constexpr std::string_view event_time_zone = "time_zone";
// How soon after the user picks another zone the dates move; a look costs a link or two.
inline constexpr std::chrono::seconds time_zone_period{5};

class TimeZoneWatch {
  public:
    using Reader = std::function<std::optional<std::string>()>;

    // `events` and `timers` must outlive the watch.
    TimeZoneWatch(EventSink& events, runtime::TimerService& timers,
                  Reader read = base::system_time_zone_name);
    ~TimeZoneWatch();
    TimeZoneWatch(const TimeZoneWatch&) = delete;
    TimeZoneWatch& operator=(const TimeZoneWatch&) = delete;

    // Takes the zone now as the one the page knows, and starts looking. Later calls do nothing.
    void start();

  private:
    void look();

    EventSink& events_;
    runtime::TimerService& timers_;
    const Reader read_;
    // Written before the timer starts, then by its looks only.
    std::optional<std::string> known_;
    std::atomic<bool> started_{false};
    runtime::TimerService::Timer timer_;
};

}  // namespace quillo::desktop::shell
