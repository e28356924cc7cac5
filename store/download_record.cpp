/*
 * Converts download states and priorities to and from their stored forms, and copies a downloads
 * row between the borrowing DownloadRowView and the owning DownloadRecord. to_record copies every
 * text out of the view, so the record outlives the statement the view came from. row_view goes the
 * other way: it points at the record's own strings and paths, so that view is usable only while
 * the record stays unchanged. now_unix_ms is where the store reads wall time, clamped so it is
 * never negative.
 */
#include "store/download_record.h"

#include <algorithm>
#include <array>

namespace quillo::store {
namespace {

// Indexed by the enum's numeric value, so this order must match DownloadState. For example,
// "waiting_retry" sits at position 2 because WaitingRetry is 2. parse_state uses the same order in
// reverse.
constexpr std::array<std::string_view, 8> state_names = {
    "queued",     "downloading", "waiting_retry", "paused",
    "finalizing", "completed",   "failed",        "canceled",
};

}  // namespace

std::string_view state_name(DownloadState state) {
    return state_names[static_cast<std::size_t>(state)];
}

std::expected<DownloadState, StoreError> parse_state(std::string_view text) {
    const auto found = std::find(state_names.begin(), state_names.end(), text);
    if (found == state_names.end()) {
        return std::unexpected(StoreError::state(std::string(text)));
    }
    // The position found becomes the state: "paused" is found at index 3, which casts to Paused.
    return static_cast<DownloadState>(found - state_names.begin());
}

std::int64_t priority_number(Priority priority) {
    return static_cast<std::int64_t>(priority);
}

Priority priority_from_number(std::int64_t stored) {
    // Anything other than 0 or 2, such as a stored 1 or a stray 7, reads back as Normal rather
    // than failing. A row with an odd priority therefore still loads.
    switch (stored) {
        case 0:
            return Priority::Low;
        case 2:
            return Priority::High;
        default:
            return Priority::Normal;
    }
}

namespace {

// Copies the viewed text into a new owned string; an empty optional stays empty.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::in_place, *text) : std::nullopt;
}

std::optional<std::string_view> viewed(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Views the path's native string without copying, so the view lasts only as long as the path does.
std::optional<std::string_view> viewed(const std::optional<std::filesystem::path>& path) {
    return path ? std::optional<std::string_view>(path->native()) : std::nullopt;
}

}  // namespace

DownloadRecord to_record(const DownloadRowView& row) {
    DownloadRecord r;
    r.id = row.id;
    r.url = std::string(row.url);
    r.dest_dir = std::string(row.dest_dir);
    r.requested_name = owned(row.requested_name);
    r.state = row.state;
    r.reason = owned(row.reason);
    r.name = owned(row.name);
    r.final_url = owned(row.final_url);
    // The view holds paths as plain text; they become filesystem paths again only here.
    if (row.partial_path) {
        r.partial_path = std::string(*row.partial_path);
    }
    if (row.final_path) {
        r.final_path = std::string(*row.final_path);
    }
    r.total_bytes = row.total_bytes;
    r.durable_bytes = row.durable_bytes;
    r.strong_etag = owned(row.strong_etag);
    r.max_workers = row.max_workers;
    r.expected_sha256 = owned(row.expected_sha256);
    r.actual_sha256 = owned(row.actual_sha256);
    r.priority = row.priority;
    r.rate_limit = row.rate_limit;
    r.attempts = row.attempts;
    r.retry_at = row.retry_at;
    r.created_at = row.created_at;
    r.updated_at = row.updated_at;
    r.media_format = owned(row.media_format);
    return r;
}

DownloadRowView row_view(const DownloadRecord& r) {
    return DownloadRowView{
        .id = r.id,
        .url = r.url,
        .dest_dir = r.dest_dir.native(),
        .requested_name = viewed(r.requested_name),
        .state = r.state,
        .reason = viewed(r.reason),
        .name = viewed(r.name),
        .final_url = viewed(r.final_url),
        .partial_path = viewed(r.partial_path),
        .final_path = viewed(r.final_path),
        .total_bytes = r.total_bytes,
        .durable_bytes = r.durable_bytes,
        .strong_etag = viewed(r.strong_etag),
        .max_workers = r.max_workers,
        .expected_sha256 = viewed(r.expected_sha256),
        .actual_sha256 = viewed(r.actual_sha256),
        .priority = r.priority,
        .rate_limit = r.rate_limit,
        .attempts = r.attempts,
        .retry_at = r.retry_at,
        .created_at = r.created_at,
        .updated_at = r.updated_at,
        .media_format = viewed(r.media_format),
    };
}

// A clock set before 1970 would give a negative value; the clamp stores 0 instead, so stored times
// are never negative.
std::int64_t now_unix_ms(const base::Clock& clock) {
    return std::max<std::int64_t>(0, clock.now_unix_ms());
}

}  // namespace quillo::store
