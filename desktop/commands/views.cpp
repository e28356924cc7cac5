/*
 * Builds the JSON views of downloads straight into a JsonWriter. write_download_view parses the
 * stored link once and uses it for the shown link, the host and the display name.
 * build_download_view and build_download_details wrap it; the details add the resumable flag and
 * the plan's segments, copied and sorted by start. Byte counts are written as decimal text and
 * missing values as null.
 */
#include "desktop/commands/views.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/manager.h"
#include "desktop/commands/folders.h"
#include "engine/file_names.h"
#include "net/url.h"

namespace quillo::desktop::commands {

namespace {

// Normal, and any value outside the three named ones, is shown as "normal".
std::string_view priority_name(store::Priority priority) {
    switch (priority) {
        case store::Priority::Low:
            return "low";
        case store::Priority::High:
            return "high";
        case store::Priority::Normal:
            break;
    }
    return "normal";
}

// An empty text counts as absent, so an empty stored name falls through to the next choice.
bool present(const std::optional<std::string_view>& text) {
    return text && !text->empty();
}

// The part after the last "/"; empty for a path that ends in one.
std::string_view last_part(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The link is parsed once per view, for the host and for the name.
std::string display_name(const store::DownloadRowView& row, const net::Url* url) {
    // A final path ending in "/" gives an empty last part and falls through to the stored names.
    if (row.final_path) {
        if (const std::string_view file = last_part(*row.final_path); !file.empty()) {
            return std::string(file);
        }
    }
    if (present(row.name)) {
        return std::string(*row.name);
    }
    if (present(row.requested_name)) {
        return std::string(*row.requested_name);
    }
    if (url != nullptr) {
        if (auto segment = last_path_segment(*url)) {
            return engine::clean_file_name(*segment);
        }
    }
    return std::string(row.url);
}

void write_optional_decimal(JsonWriter& out, std::optional<std::uint64_t> value) {
    if (value) {
        out.decimal_string(*value);
    } else {
        out.null();
    }
}

}  // namespace

std::string decimal_text(std::uint64_t value) {
    // Twenty digits hold any uint64_t: its largest value, 18446744073709551615, has twenty.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
}

std::string display_name(const store::DownloadRowView& row) {
    const auto url = net::Url::parse(row.url);
    return display_name(row, url ? &*url : nullptr);
}

void write_download_view(JsonWriter& out, const store::DownloadRowView& row) {
    const auto url = net::Url::parse(row.url);
    out.begin_object();
    out.key("id").string(row.id.to_string());
    // A link stored before logins in links were sealed away may still hold one: it is never
    // shown or copied.
    if (url && url->has_credentials()) {
        out.key("url").string(url->without_credentials().str());
    } else {
        out.key("url").string(row.url);
    }
    // A link that does not parse gets an empty host.
    out.key("host").string(url ? std::string_view(url->host()) : std::string_view());
    out.key("name").string(display_name(row, url ? &*url : nullptr));
    out.key("state").string(store::state_name(row.state));
    out.key("reason").optional_string(row.reason);
    out.key("destDir").string(row.dest_dir);
    out.key("finalPath").optional_string(row.final_path);
    out.key("total");
    write_optional_decimal(out, row.total_bytes);
    out.key("durable").decimal_string(row.durable_bytes);
    out.key("priority").string(priority_name(row.priority));
    out.key("rateLimit");
    write_optional_decimal(out, row.rate_limit);
    // Widened to uint64_t and written as a JSON number, unlike the byte counts.
    out.key("attempts").number(std::uint64_t{row.attempts});
    out.key("sha256").optional_string(row.actual_sha256);
    out.key("createdAt").number(row.created_at);
    out.key("updatedAt").number(row.updated_at);
    out.end_object();
}

std::string build_download_view(const store::DownloadRecord& record) {
    std::string text;
    JsonWriter out(text);
    write_download_view(out, store::row_view(record));
    return text;
}

std::string build_download_details(const store::DownloadRecord& record,
                                   const std::optional<store::SavedPlan>& plan) {
    std::vector<store::Segment> segments;
    if (plan) {
        segments = plan->segments;
        // Stable, so segments with equal starts keep their saved order; the plan itself is left
        // unchanged.
        std::stable_sort(segments.begin(), segments.end(),
                         [](const store::Segment& a, const store::Segment& b) {
                             return a.start < b.start;
                         });
    }
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.key("download");
    write_download_view(out, store::row_view(record));
    // The segments below are listed even when the plan cannot be used to resume.
    out.key("resumable").boolean(plan && core::is_usable_plan(*plan));
    out.key("segments").begin_array();
    for (const store::Segment& segment : segments) {
        out.begin_object();
        out.key("start").decimal_string(segment.start);
        out.key("end").decimal_string(segment.end_exclusive);
        out.key("durable").decimal_string(segment.durable_offset);
        out.end_object();
    }
    out.end_array();
    out.end_object();
    return text;
}

}  // namespace quillo::desktop::commands
