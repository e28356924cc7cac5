#pragma once
// Internal to the store: reading a downloads row, shared by the row reads and the plan reads.

#include "store/download_record.h"
#include "store/sql.h"

namespace quillo::store::detail {

// Reads every column by name; the first column that does not convert ends the row.
[[nodiscard]] Result<DownloadRecord> read_download_row(const Statement& row);

}  // namespace quillo::store::detail
