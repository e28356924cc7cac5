#pragma once
// The download schedule: a daily window of local time on chosen weekdays outside which the
// manager starts nothing and stops what runs. Kept in the settings row `schedule` as text,
// e.g. "0;01:00;07:00;127" (off, 01:00 to 07:00, every day).
//
// The window is judged on the local wall clock, minute by minute, so it follows the system's
// time zone across daylight-saving changes: on a spring-forward day an hour of the window
// simply does not occur, on a fall-back day an hour of it occurs twice.
//
// All functions may be called from any thread; the store-reading ones take the store's lock
// for one read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "store/store.h"

namespace quillo::core {

class DownloadManager;

struct Schedule {
    std::uint16_t start = 60;  // minutes since local midnight
    std::uint16_t stop = 420;  // minutes since local midnight; the stop minute is outside
    std::uint8_t days = 127;   // bit 0 Monday ... bit 6 Sunday
    bool enabled = false;

    friend bool operator==(const Schedule&, const Schedule&) = default;
};

// Absent for anything but four ";"-separated fields (more are ignored) of the form
// flag;HH:MM;HH:MM;days. Only "1" enables; the times may carry surrounding white space; the
// days are 0..255 with an optional "+" and nothing around them, bit 7 dropped.
[[nodiscard]] std::optional<Schedule> parse_schedule(std::string_view text);
std::string format_schedule(const Schedule& schedule);

// "H:MM" or "HH:MM" with hour 0..23 and minute 0..59, surrounding white space allowed.
[[nodiscard]] std::optional<std::uint16_t> parse_hhmm(std::string_view text);
// Two-digit hour and minute, e.g. 545 -> "09:05".
std::string format_hhmm(std::uint16_t minutes);

// Whether downloads may run at the local time `now`. A window whose start is after its stop
// runs across midnight and belongs to the weekday it starts on.
bool schedule_window_open(const Schedule& schedule, const base::LocalTime& now);

// The stored schedule; the default when the row is absent, unparsable or unreadable.
Schedule load_schedule(const store::Store& store);
// The stored schedule's window at the clock's local time.
bool schedule_open(const store::Store& store, const base::Clock& clock);

Schedule load_schedule(DownloadManager& manager);
// The window on the manager's clock; every pump pass and the schedule ticker ask this.
bool schedule_open(DownloadManager& manager);

}  // namespace quillo::core
