#pragma once
// The in-memory form of one row of the downloads table, and what the manager passes to insert
// one. Byte counts are unsigned in memory; the store refuses any that SQLite's signed INTEGER
// cannot hold.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/uuid.h"
#include "store/store_error.h"

namespace quillo::store {

// Stored in the state column as its name; the numeric value is its code.
enum class DownloadState : std::uint8_t {
    Queued = 0,
    Downloading = 1,
    WaitingRetry = 2,
    Paused = 3,
    Finalizing = 4,
    Completed = 5,
    Failed = 6,
    Canceled = 7,
};

// "queued", "downloading", "waiting_retry", "paused", "finalizing", "completed", "failed",
// "canceled".
std::string_view state_name(DownloadState state);

// Exactly one of the eight names; anything else fails with State carrying the text.
[[nodiscard]] std::expected<DownloadState, StoreError> parse_state(std::string_view text);

// Stored as 0, 1, 2; reading maps every value other than 0 and 2 to Normal.
enum class Priority : std::uint8_t { Low = 0, Normal = 1, High = 2 };

std::int64_t priority_number(Priority priority);
Priority priority_from_number(std::int64_t stored);

struct DownloadRecord {
    base::Uuid id{};
    std::string url{};
    std::filesystem::path dest_dir{};
    std::optional<std::string> requested_name{};
    DownloadState state = DownloadState::Queued;
    std::optional<std::string> reason{};
    std::optional<std::string> name{};
    std::optional<std::string> final_url{};
    std::optional<std::filesystem::path> partial_path{};
    std::optional<std::filesystem::path> final_path{};
    std::optional<std::uint64_t> total_bytes{};
    std::uint64_t durable_bytes = 0;
    std::optional<std::string> strong_etag{};
    std::optional<std::uint64_t> max_workers{};
    std::optional<std::string> expected_sha256{};
    std::optional<std::string> actual_sha256{};
    Priority priority = Priority::Normal;
    std::optional<std::uint64_t> rate_limit{};
    std::uint32_t attempts = 0;
    std::optional<std::int64_t> retry_at{};
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> media_format{};

    friend bool operator==(const DownloadRecord&, const DownloadRecord&) = default;
};

// One downloads row as it was read, before its texts are copied: the same fields and checks as
// a DownloadRecord, but every text points into memory the reader owns (the database's for a
// row being read, a record's for row_view), so it is valid only while that lasts.
struct DownloadRowView {
    base::Uuid id{};
    std::string_view url{};
    std::string_view dest_dir{};
    std::optional<std::string_view> requested_name{};
    DownloadState state = DownloadState::Queued;
    std::optional<std::string_view> reason{};
    std::optional<std::string_view> name{};
    std::optional<std::string_view> final_url{};
    std::optional<std::string_view> partial_path{};
    std::optional<std::string_view> final_path{};
    std::optional<std::uint64_t> total_bytes{};
    std::uint64_t durable_bytes = 0;
    std::optional<std::string_view> strong_etag{};
    std::optional<std::uint64_t> max_workers{};
    std::optional<std::string_view> expected_sha256{};
    std::optional<std::string_view> actual_sha256{};
    Priority priority = Priority::Normal;
    std::optional<std::uint64_t> rate_limit{};
    std::uint32_t attempts = 0;
    std::optional<std::int64_t> retry_at{};
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string_view> media_format{};
};

// The record with its own copies of the texts.
[[nodiscard]] DownloadRecord to_record(const DownloadRowView& row);
// A view into the record, valid while the record lives unchanged.
[[nodiscard]] DownloadRowView row_view(const DownloadRecord& record);

struct NewDownload {
    std::string url{};
    std::filesystem::path dest_dir{};
    std::optional<std::string> requested_name{};
    std::optional<std::uint64_t> max_workers{};
    std::optional<std::string> expected_sha256{};
    Priority priority = Priority::Normal;
    std::optional<std::uint64_t> rate_limit{};
    std::optional<std::string> media_format{};
    // true: inserted as "queued"; false: as "paused" with the reason "Not started".
    bool start = true;
    // Set: inserted as "failed" with this reason instead, whatever `start` says.
    std::optional<std::string> failed_reason{};
};

// The clock's wall time in Unix milliseconds, 0 before 1970. Every time the store writes comes
// from here.
std::int64_t now_unix_ms(const base::Clock& clock);

}  // namespace quillo::store
