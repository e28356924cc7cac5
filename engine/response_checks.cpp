/*
 * Judges single header values of server responses without keeping any state. Each parser returns
 * an empty optional for anything outside the form it expects, so a caller treats an unreadable
 * value like an absent one. Content-Range and Retry-After first pass is_visible_ascii and then
 * read their numbers with parse_decimal_u64. is_accepted_encoding builds on is_identity_encoding
 * and on a result of is_gzip_file. is_strong_last_modified compares two results of
 * parse_http_date.
 */
#include "engine/response_checks.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/ascii.h"

namespace quillo::engine {
namespace {

// Only the first argument is lowered, so the second must already be lower-case; every call here
// passes a lower-case literal.
bool equals_lower(std::string_view text, std::string_view lower) {
    return base::to_ascii_lower(text) == lower;
}

}  // namespace

bool is_visible_ascii(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // The unsigned cast makes bytes from 0x80 up fail the upper bound instead of turning
        // negative; tab is the one control byte let through.
        if (b != '\t' && (b < 0x20 || b > 0x7E)) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The check runs before the multiply, so value * 10 + digit never wraps. With value
        // 1844674407370955161, digit 5 gives exactly the largest value, while digit 6 makes (max -
        // 6) / 10 equal 1844674407370955160, which value exceeds.
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<ContentRange> parse_content_range_value(std::optional<std::string_view> value) {
    if (!value || !is_visible_ascii(*value)) {
        return std::nullopt;
    }
    constexpr std::string_view unit = "bytes ";
    const std::string_view text = base::trim_ascii(*value);
    if (!text.starts_with(unit) || text.size() <= unit.size()) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(unit.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    // A total of "*" leaves total empty; any other total must be a plain number, so "bytes
    // 0-9/abc" is rejected even though its range reads.
    const std::string_view total_text = base::trim_ascii(rest.substr(slash + 1));
    std::optional<std::uint64_t> total;
    if (total_text != "*") {
        total = parse_decimal_u64(total_text);
        if (!total) {
            return std::nullopt;
        }
    }
    const std::string_view range_text = base::trim_ascii(rest.substr(0, slash));
    if (range_text == "*") {
        return ContentRange{ContentRange::Form::Unsatisfied, 0, 0, total};
    }
    const std::size_t dash = range_text.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    // Only the outer range text is trimmed, so spaces around the dash reach parse_decimal_u64 and
    // fail there, and a second dash fails the end part.
    const auto start = parse_decimal_u64(range_text.substr(0, dash));
    const auto end = parse_decimal_u64(range_text.substr(dash + 1));
    // End is inclusive, so it must stay below a known total: "bytes 0-499/1000" gives 0, 499 and
    // 1000, while "bytes 0-1000/1000" is rejected.
    if (!start || !end || *end < *start || (total && *end >= *total)) {
        return std::nullopt;
    }
    return ContentRange{ContentRange::Form::Range, *start, *end, total};
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    if (!is_visible_ascii(value)) {
        return std::nullopt;
    }
    // Only the delta-seconds form is all digits, so an HTTP-date fails here.
    return parse_decimal_u64(base::trim_ascii(value));
}

bool is_identity_encoding(std::string_view value) {
    constexpr std::string_view identity = "identity";
    const std::string_view text = base::trim_ascii(value);
    if (text.size() != identity.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != identity[i]) {
            return false;
        }
    }
    return true;
}

bool is_gzip_file(std::optional<std::string_view> name,
                  std::optional<std::string_view> content_type) {
    if (name) {
        const std::string lowered = base::to_ascii_lower(*name);
        if (lowered.ends_with(".gz") || lowered.ends_with(".tgz")) {
            return true;
        }
    }
    if (!content_type) {
        return false;
    }
    // The gzip types that servers are known to send for gzip files; a compress (".Z") type is
    // another format.
    static constexpr std::array<std::string_view, 6> gzip_types = {
        "application/gzip",    "application/x-gzip",          "application/x-gunzip",
        "application/gzipped", "application/gzip-compressed", "application/x-gzip-compressed",
    };
    // Cuts at the first ';' and keeps the whole value when there is none, so "Application/X-GZIP ;
    // q=1" trims to "Application/X-GZIP" and matches once lowered.
    const std::string_view type =
        base::trim_ascii(content_type->substr(0, content_type->find(';')));
    return std::ranges::any_of(gzip_types,
                               [type](std::string_view g) { return equals_lower(type, g); });
}

bool is_accepted_encoding(std::string_view value, bool gzip_file) {
    if (is_identity_encoding(value)) {
        return true;
    }
    const std::string_view text = base::trim_ascii(value);
    // Gzip labels pass only when the caller marks the file as gzip data; otherwise every encoding
    // but identity is refused.
    return gzip_file && (equals_lower(text, "gzip") || equals_lower(text, "x-gzip"));
}

namespace {

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // January and February count as the last months of the previous year, so a leap day ends its
    // counting year.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 1970-01-01 returns 0: year 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 134685
    // + 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 = 719468, the constant subtracted.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

std::optional<unsigned> two_digits(std::string_view text) {
    if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') {
        return std::nullopt;
    }
    return static_cast<unsigned>((text[0] - '0') * 10 + (text[1] - '0'));
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view value) {
    static constexpr std::array<std::string_view, 7> days = {"Mon", "Tue", "Wed", "Thu",
                                                             "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "Sun, 06 Nov 1994 08:49:37 GMT": every field at its fixed place.
    const std::string_view text = base::trim_ascii(value);
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT" ||
        std::ranges::find(days, text.substr(0, 3)) == days.end()) {
        return std::nullopt;
    }
    const auto month = std::ranges::find(months, text.substr(8, 3));
    const auto day = two_digits(text.substr(5, 2));
    const auto century = two_digits(text.substr(12, 2));
    const auto year_in_century = two_digits(text.substr(14, 2));
    const auto hour = two_digits(text.substr(17, 2));
    const auto minute = two_digits(text.substr(20, 2));
    const auto second = two_digits(text.substr(23, 2));
    // Day 1 to 31, hour up to 23, minute up to 59, and second up to 60 so a leap second reads.
    if (month == months.end() || !day || !century || !year_in_century || !hour || !minute ||
        !second || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    // "Sun, 06 Nov 1994 08:49:37 GMT" gives year 19 * 100 + 94, then 9075 days, which is 784080000
    // seconds, plus 31777 seconds of time, for 784111777 in all.
    const std::int64_t year = *century * 100 + *year_in_century;
    const auto month_number = static_cast<unsigned>(month - months.begin() + 1);
    return days_from_civil(year, month_number, *day) * 86400 + *hour * 3600 + *minute * 60 +
           *second;
}

bool is_strong_last_modified(std::string_view last_modified, std::optional<std::string_view> date) {
    if (!date) {
        return false;
    }
    const auto modified = parse_http_date(last_modified);
    const auto answered = parse_http_date(*date);
    // Last-Modified must lie at least a whole second before Date: with Date 08:49:37, a
    // Last-Modified of 08:49:36 passes and 08:49:37 does not. An unreadable value on either side
    // gives false.
    return modified && answered && *modified <= *answered - 1;
}

bool is_weak_etag(std::string_view etag) {
    return etag.starts_with("W/");
}

bool advertises_h3(std::string_view alt_svc) {
    std::size_t begin = 0;
    // The bound is <= so the item after the last comma is still read: min turns npos into size,
    // and begin then steps past size to end the loop. An empty value yields one empty item and
    // false.
    while (begin <= alt_svc.size()) {
        const std::size_t comma = std::min(alt_svc.find(',', begin), alt_svc.size());
        const std::string_view item = base::trim_ascii(alt_svc.substr(begin, comma - begin));
        begin = comma + 1;
        const std::string_view protocol = item.substr(0, item.find('='));
        // Compared case-sensitively on the text before '=': a bare "h3" or "h3-29" matches, and
        // "h30" does not.
        if (protocol == "h3" || protocol.starts_with("h3-")) {
            return true;
        }
    }
    return false;
}

}  // namespace quillo::engine
