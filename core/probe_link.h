#pragma once
// The probe of a link captured by the browser bridge before it is added: one request for the
// first byte through the manager's engine, with the browser's headers when they pass the same
// checks as an add. Holds no lock of the manager while it waits.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/add.h"
#include "core/manager.h"
#include "core/manager_error.h"

namespace quillo::core {

struct ProbeSummary {
    std::optional<std::uint64_t> total;
    // The link after every redirect.
    std::string final_url;
    // From Content-Disposition, else the final link's path, cleaned for the file system.
    std::optional<std::string> file_name;
    bool accepts_ranges = false;
};

// Invalid when the context is refused; the engine's InvalidUrl, UnsupportedScheme, HTTP and
// transport failures as Engine; Engine Canceled when `stop` fires first.
[[nodiscard]] std::expected<ProbeSummary, ManagerError> probe_download_link(
    DownloadManager& manager, std::string_view link, const std::optional<BrowserContext>& context,
    std::stop_token stop = {});

}  // namespace quillo::core
