#pragma once
// The name in the zone database ("Europe/Berlin") of the zone local_time_at converts in, for
// dates that are shown by another program: the page's script engine reads the zone once per
// process and keeps it, however the system's zone changes afterwards, so it is told the name.
//
// The zone is the one the C library takes: TZ when it is set, a name of the database or the
// path of a zone file, with or without a leading ':' (empty: UTC); else the file
// /etc/localtime, whose link names the zone (the desktop replaces the link when the user picks
// another zone); a copy of a zone file is named by /etc/timezone, the older record of it.
//
// Cheap: an environment read and a link or two, at most one small file.

#include <filesystem>
#include <optional>
#include <string>

namespace quillo::base {

struct TimeZoneSources {
    std::optional<std::string> tz;  // none: TZ is not set
    std::filesystem::path localtime = "/etc/localtime";
    std::filesystem::path timezone = "/etc/timezone";
    // Where a TZ name is looked up (TZDIR).
    std::filesystem::path zoneinfo = "/usr/share/zoneinfo";
};

// None when the zone has no name of the database: a TZ rule such as "JST-9", a zone file
// outside any zoneinfo folder without a record beside it, a missing file.
[[nodiscard]] std::optional<std::string> time_zone_name(const TimeZoneSources& sources);

// The name from this process's TZ and TZDIR and the system's files.
[[nodiscard]] std::optional<std::string> system_time_zone_name();

}  // namespace quillo::base
