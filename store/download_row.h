#pragma once
// Internal to the store: reading a downloads row, shared by the row reads and the plan reads.

#include "store/download_record.h"
#include "store/sql.h"

namespace quillo::store::detail {

// Where each column of a downloads row sits in a statement's result. Looked up by name once
// per statement, so a read of many rows compares no column names per row, and a query may
// list the columns in any order.
struct DownloadColumns {
    int id, url, dest_dir, requested_name, state, reason, name, final_url, partial_path,
        final_path, total_bytes, durable_bytes, strong_etag, max_workers, expected_sha256,
        actual_sha256, priority, rate_limit, attempts, retry_at, created_at, updated_at,
        media_format;

    // Fails with Sql when the result lacks one of them.
    [[nodiscard]] static Result<DownloadColumns> of(const Statement& statement);
};

// Reads every column; the first column that does not convert ends the row. The view's texts
// are the statement's and last until its next step.
[[nodiscard]] Result<DownloadRowView> read_download_row_view(const Statement& row,
                                                             const DownloadColumns& columns);
[[nodiscard]] Result<DownloadRecord> read_download_row(const Statement& row);

}  // namespace quillo::store::detail
