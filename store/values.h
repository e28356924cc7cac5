#pragma once
// Internal to the store: conversions between in-memory values and what a column holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/sql.h"

namespace quillo::store::detail {

// An unsigned count that must fit SQLite's signed INTEGER, or Range with the label.
[[nodiscard]] Result<std::int64_t> to_column(std::uint64_t value, const char* label);
[[nodiscard]] Result<std::optional<std::int64_t>> to_column(std::optional<std::uint64_t> value,
                                                            const char* label);

// A stored integer read back as an unsigned count; negative fails with Range.
[[nodiscard]] Result<std::uint64_t> from_column(std::int64_t stored, const char* label);
[[nodiscard]] Result<std::optional<std::uint64_t>> from_column(std::optional<std::int64_t> stored,
                                                               const char* label);

bool is_valid_utf8(std::string_view bytes);

// Invalid UTF-8 sequences each become one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Paths are stored as UTF-8 text; a name that is not valid UTF-8 is stored with U+FFFD in
// place of each invalid part.
std::string path_text(const std::filesystem::path& path);

}  // namespace quillo::store::detail
