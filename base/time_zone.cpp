#include "base/time_zone.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "base/ascii.h"

namespace quillo::base {

namespace fs = std::filesystem;

namespace {

bool zone_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '+' || c == '.';
}

// The shape of the database's names: segments of letters, digits and "_-+.", never "." or
// "..", so that a name read from outside stays a name and never climbs out of a folder.
bool is_zone_name(std::string_view name) {
    if (name.empty() || name.size() > 255) {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view segment = name.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        for (char c : segment) {
            if (!zone_name_char(c)) {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

// The database's "posix" copy holds the same zones under the same names; its "right" copy
// counts leap seconds, which a civil date does not show.
std::optional<std::string> database_name(std::string name) {
    for (std::string_view copy : {"posix/", "right/"}) {
        if (name.starts_with(copy)) {
            name.erase(0, copy.size());
            break;
        }
    }
    if (!is_zone_name(name)) {
        return std::nullopt;
    }
    return name;
}

// What follows the path's last folder named "zoneinfo", wherever the database lies.
std::optional<std::string> name_under_zoneinfo(const fs::path& path) {
    std::optional<fs::path> rest;
    for (const fs::path& part : path.lexically_normal()) {
        if (part == "zoneinfo") {
            rest.emplace();
        } else if (rest) {
            *rest /= part;
        }
    }
    if (!rest || rest->empty()) {
        return std::nullopt;
    }
    return database_name(rest->generic_string());
}

// Follows the file's links until one lies in a zoneinfo folder. The first one names the zone
// as the user chose it ("US/Pacific", not the "America/Los_Angeles" it links to), which is
// also how the desktop's own settings read it.
std::optional<std::string> name_of_zone_file(fs::path path) {
    std::error_code error;
    // A link to nowhere: the C library converts in UTC then, not in the zone it names.
    if (!fs::exists(path, error)) {
        return std::nullopt;
    }
    constexpr int most_links = 8;
    for (int link = 0; link <= most_links; ++link) {
        if (auto name = name_under_zoneinfo(path)) {
            return name;
        }
        if (!fs::is_symlink(path, error)) {
            return std::nullopt;
        }
        const fs::path target = fs::read_symlink(path, error);
        if (error) {
            return std::nullopt;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return std::nullopt;
}

// The first line of the record, trimmed; it is a few bytes long, so no more is read.
std::optional<std::string> recorded_name(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    char buffer[256];
    in.read(buffer, sizeof buffer);
    std::string_view text(buffer, static_cast<std::size_t>(in.gcount()));
    return database_name(std::string(trim_ascii(text.substr(0, text.find('\n')))));
}

}  // namespace

std::optional<std::string> time_zone_name(const TimeZoneSources& sources) {
    if (sources.tz) {
        std::string_view tz = *sources.tz;
        if (tz.starts_with(':')) {
            tz.remove_prefix(1);
        }
        if (tz.empty()) {
            return "UTC";
        }
        if (tz.front() == '/') {
            return name_of_zone_file(fs::path(tz));
        }
        // A rule ("JST-9", "<+14>-14") has no file of the database.
        std::error_code error;
        if (!is_zone_name(tz) || !fs::is_regular_file(sources.zoneinfo / tz, error)) {
            return std::nullopt;
        }
        return database_name(std::string(tz));
    }
    std::error_code error;
    if (fs::is_symlink(sources.localtime, error)) {
        if (auto name = name_of_zone_file(sources.localtime)) {
            return name;
        }
    }
    return recorded_name(sources.timezone);
}

std::optional<std::string> system_time_zone_name() {
    TimeZoneSources sources;
    if (const char* tz = std::getenv("TZ")) {
        sources.tz = tz;
    }
    if (const char* dir = std::getenv("TZDIR"); dir != nullptr && *dir != '\0') {
        sources.zoneinfo = dir;
    }
    return time_zone_name(sources);
}

}  // namespace quillo::base
