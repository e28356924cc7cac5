#pragma once
// Internal to the store. The schema scripts, kept exactly as they were first shipped: a file
// at version n has run scripts 1..n, so an old script is never edited, only followed by a new
// one.

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "store/sql.h"

namespace quillo::store::detail {

inline constexpr std::int64_t current_schema_version = 5;

// Script i (1-based) is element i - 1.
const std::array<std::string_view, current_schema_version>& schema_scripts();

// Configures a fresh connection and raises its file to the current version, each script
// committed together with its user_version. The connection is closed on failure.
[[nodiscard]] Result<Connection> migrate(Connection db, std::chrono::milliseconds busy_timeout);

}  // namespace quillo::store::detail
