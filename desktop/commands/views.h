#pragma once
// What the page sees of a download: never the stored record itself, but a flat view of it in
// which ids, states, priorities and byte counts are text (sizes can pass 2^53, which a page
// number cannot hold exactly), the host is taken out of the link and a display name is always
// present. Texts that are not valid UTF-8 have U+FFFD in place of their bad bytes.
//
//   DownloadView    {id, url, host, name, state, reason, destDir, finalPath, total, durable,
//                    priority, rateLimit, attempts, sha256, createdAt, updatedAt}
//   SegmentView     {start, end, durable}
//   DownloadDetails {download, resumable, segments}
//
// Every key is always written, in this order; an absent value is null. The views are written
// as JSON text directly: the list holds thousands of them. Pure functions of their input;
// nothing is cached.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/commands/json_text.h"
#include "store/download_record.h"
#include "store/saved_plan.h"
#include "store/segment.h"

namespace quillo::desktop::commands {

// The view of one row, as the next value of the writer.
void write_download_view(JsonWriter& out, const store::DownloadRowView& row);

// The view of one record as JSON text.
[[nodiscard]] std::string build_download_view(const store::DownloadRecord& record);

// The details as JSON text: the view, whether the download can continue where it stopped,
// and the saved plan's segments ordered by start (an empty list without a plan).
[[nodiscard]] std::string build_download_details(const store::DownloadRecord& record,
                                                 const std::optional<store::SavedPlan>& plan);

// The name shown for a download: the finished file's name, else the settled name, else the
// requested name, else the link's last path segment made a file name, else the link itself.
[[nodiscard]] std::string display_name(const store::DownloadRowView& row);

// Base 10, digits only.
[[nodiscard]] std::string decimal_text(std::uint64_t value);

}  // namespace quillo::desktop::commands
