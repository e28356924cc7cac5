#pragma once
// The event "update_status" that tells the page how an update check goes.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/json.h"

namespace quillo::desktop::updates {

inline constexpr std::string_view update_status_event = "update_status";

struct UpdateStatus {
    // "none", "downloading", "waiting", "installing" or "error".
    std::string state;
    // The version the feed offers (not this program's).
    std::optional<std::string> version;
    // For "error": the failed step's text, without any prefix.
    std::optional<std::string> message;
    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// {"state", "version", "message"} in this order; absent values are null.
Json to_json(const UpdateStatus& status);

}  // namespace quillo::desktop::updates
