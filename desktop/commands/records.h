#pragma once
// The two records that commands take as one argument (an add request, the daily schedule) and
// the two value parsers that several commands share. Reading a record is all or nothing: the
// first member that is missing or of the wrong type rejects the whole argument, naming that
// member (required members in the order of the fields below).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/json.h"
#include "desktop/commands/arguments.h"
#include "desktop/commands/command_error.h"
#include "store/download_record.h"

namespace quillo::desktop::commands {

// The Add dialog's request. Strings are kept exactly as sent; add_downloads trims and checks.
struct AddRequest {
    std::vector<std::string> urls;                // "urls": list of strings
    std::string dest_dir;                         // "destDir"
    std::optional<std::string> filename;          // "filename": string or null, may be missing
    std::optional<std::string> expected_sha256;   // "expectedSha256": likewise
    std::string priority;                         // "priority"
    std::optional<std::string> rate_limit;        // "rateLimit": likewise
    bool start_later = false;                     // "startLater"

    friend bool operator==(const AddRequest&, const AddRequest&) = default;
};

// The daily download window as the settings page edits it. Times are "HH:MM" text, checked by
// the command that stores them; days[0] is Monday, days[6] Sunday.
struct ScheduleDto {
    bool enabled = false;
    std::string start;
    std::string stop;
    std::array<bool, 7> days{};

    friend bool operator==(const ScheduleDto&, const ScheduleDto&) = default;
};

// The argument `key` of the reader's command as the record; the rejection names `key` and the
// reason, "missing field `<member>`" for a missing member.
[[nodiscard]] ArgResult<AddRequest> read_add_request(const ArgReader& args, std::string_view key);
[[nodiscard]] ArgResult<ScheduleDto> read_schedule(const ArgReader& args, std::string_view key);

// {"enabled", "start", "stop", "days"}, the form the page sends and reads.
[[nodiscard]] Json to_json(const ScheduleDto& schedule);

// "low", "normal" or "high" exactly; anything else is invalid "priority must be low, normal or
// high".
[[nodiscard]] std::expected<store::Priority, CommandError> parse_priority(std::string_view text);

// A bandwidth limit in bytes per second. None, an empty or blank text and zero mean no limit;
// otherwise Unicode white space around an optional "+" and decimal digits up to 2^64 - 1.
// Anything else is invalid "limit must be a whole number of bytes per second".
[[nodiscard]] std::expected<std::optional<std::uint64_t>, CommandError> parse_rate_limit(
    const std::optional<std::string>& text);

}  // namespace quillo::desktop::commands
