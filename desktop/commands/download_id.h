#pragma once
// A download id as the page may send it.

#include <expected>
#include <optional>
#include <string_view>

#include "base/uuid.h"
#include "desktop/commands/command_error.h"

namespace quillo::desktop::commands {

// The id in one of the UUID forms, hexadecimal digits in either case, nothing trimmed:
// hyphenated (36 characters), the same between braces, 32 digits without hyphens, or
// "urn:uuid:" (lower case) followed by the hyphenated form.
[[nodiscard]] std::optional<base::Uuid> parse_download_id(std::string_view text);

// The same, refusing anything else with invalid "unknown download id".
[[nodiscard]] std::expected<base::Uuid, CommandError> download_id_argument(std::string_view text);

}  // namespace quillo::desktop::commands
