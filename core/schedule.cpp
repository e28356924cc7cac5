/*
 * Reads and writes the schedule's settings text and decides whether a local time falls inside its
 * window. parse_schedule splits the text on ";" and hands both time fields to parse_hhmm, which
 * checks UTF-8, trims, then reads hour and minute through the two-digit helper; format_schedule
 * writes the same shape back. load_schedule reads the store row and falls back to the default,
 * disabled schedule, and schedule_open combines it with the clock through schedule_window_open.
 * The DownloadManager overloads only pass on its store and clock.
 */
#include "core/schedule.h"

#include <vector>

#include "base/utf8.h"
#include "core/manager.h"
#include "core/settings.h"
#include "engine/response_checks.h"

namespace quillo::core {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One or two decimal digits, as the "%H" and "%M" fields of a time pattern read them.
std::optional<int> two_digit_field(std::string_view text) {
    if (text.empty() || text.size() > 2) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// "%H:%M" on an already trimmed text: minutes since midnight.
std::optional<std::uint16_t> parse_time_of_day(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto hour = two_digit_field(text.substr(0, colon));
    const auto minute = two_digit_field(text.substr(colon + 1));
    // "24:00" and "9:60" fail here; "9:05" gives 9 * 60 + 5 = 545. A second colon leaves more than
    // two characters in the minute field, so "12:30:00" fails.
    if (!hour || !minute || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*hour * 60 + *minute);
}

std::optional<std::uint8_t> parse_days(std::string_view text) {
    const auto value = engine::parse_decimal_u64(text);
    if (!value || *value > 255) {
        return std::nullopt;
    }
    // Values 128..255 keep only their low seven bits, e.g. 255 gives 127, so bit 7 never reaches
    // the mask.
    return static_cast<std::uint8_t>(*value & 0x7f);
}

// Text without ";" gives one field; "a;;b" gives three with an empty middle one, and a trailing
// ";" gives an empty last field.
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto at = text.find(';');
        fields.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return fields;
        }
        text.remove_prefix(at + 1);
    }
}

void append_two_digits(std::string& out, unsigned value) {
    out.push_back(static_cast<char>('0' + (value / 10) % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::optional<Schedule> parse_schedule(std::string_view text) {
    const auto fields = split_fields(text);
    if (fields.size() < 4) {
        return std::nullopt;
    }
    const auto start = parse_hhmm(fields[1]);
    const auto stop = parse_hhmm(fields[2]);
    const auto days = parse_days(fields[3]);
    if (!start || !stop || !days) {
        return std::nullopt;
    }
    // Any flag but exactly "1", including " 1" or "true", leaves the schedule off; fields past the
    // fourth are never read.
    return Schedule{.start = *start, .stop = *stop, .days = *days, .enabled = fields[0] == "1"};
}

std::string format_schedule(const Schedule& schedule) {
    std::string out = schedule.enabled ? "1;" : "0;";
    out += format_hhmm(schedule.start);
    out += ';';
    out += format_hhmm(schedule.stop);
    out += ';';
    out += std::to_string(unsigned{schedule.days});
    return out;
}

std::optional<std::uint16_t> parse_hhmm(std::string_view text) {
    // Bytes that are no text are no time either, whatever trimming would leave of them.
    if (!base::is_valid_utf8(text)) {
        return std::nullopt;
    }
    return parse_time_of_day(base::trim_white_space(text));
}

std::string format_hhmm(std::uint16_t minutes) {
    std::string out;
    append_two_digits(out, minutes / 60u);
    out += ':';
    append_two_digits(out, minutes % 60u);
    return out;
}

bool schedule_window_open(const Schedule& schedule, const base::LocalTime& now) {
    if (!schedule.enabled) {
        return true;
    }
    // The clock counts weekdays from Sunday, the mask from Monday.
    const int today = (now.weekday + 6) % 7;
    const int yesterday = (today + 6) % 7;
    const auto marked = [&](int day) { return ((schedule.days >> day) & 1) != 0; };
    const int minute = now.minute_of_day;
    // Equal start and stop leave the whole of every marked day open.
    if (schedule.start == schedule.stop) {
        return marked(today);
    }
    if (schedule.start < schedule.stop) {
        return marked(today) && schedule.start <= minute && minute < schedule.stop;
    }
    // Across midnight, e.g. 22:00 to 06:00 with only Monday marked: Monday 23:00 is open through
    // today, Tuesday 03:00 through yesterday, and Monday 03:00 is closed.
    return (marked(today) && minute >= schedule.start) ||
           (marked(yesterday) && minute < schedule.stop);
}

Schedule load_schedule(const store::Store& store) {
    const auto stored = store.get_setting(key_schedule);
    if (stored && *stored) {
        if (auto schedule = parse_schedule(**stored)) {
            return *schedule;
        }
    }
    return Schedule{};
}

bool schedule_open(const store::Store& store, const base::Clock& clock) {
    const Schedule schedule = load_schedule(store);
    // A schedule that is off needs no clock reading.
    return !schedule.enabled || schedule_window_open(schedule, clock.local_now());
}

Schedule load_schedule(DownloadManager& manager) {
    return load_schedule(*manager.store);
}

bool schedule_open(DownloadManager& manager) {
    return schedule_open(*manager.store, manager.clock);
}

}  // namespace quillo::core
