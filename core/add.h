#pragma once
// Adding downloads: the one way a download enters the system, from the window's commands, the
// command line, the video tools and the browser bridge.
//
// A browser hand-off brings some of the browser's request headers (a cookie, the referrer...)
// with the origin they were meant for. Only four harmless-to-forward names are kept, each
// value is checked for what could split a header, and the headers are stored sealed together
// with the row and the hand-off key, in one transaction: a download never runs without the
// headers it was handed, and a retried hand-off never finds a half-stored one to duplicate.
//
// A link's own user name and password are a credential too: they are sealed the same way, as
// the link's Basic Authorization for its origin, and the link is stored, listed and copied
// without them. The user name goes with the password: it is half of the login, and some
// services put the whole secret (an access token) in the user name.
//
// Blocking calls from any thread (command, bridge and start-up tasks).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "core/manager.h"
#include "core/manager_error.h"
#include "store/download_record.h"
#include "store/secret.h"

namespace quillo::core {

// The browser's request headers for a link, in the browser's order, and the origin the bridge
// computed from the link: the only place they may be sent to.
struct BrowserContext {
    std::string origin{};
    std::vector<store::HeaderPair> headers{};

    friend bool operator==(const BrowserContext&, const BrowserContext&) = default;
};

struct AddOptions {
    // Connections for this download instead of the max_connections setting.
    std::optional<std::uint64_t> max_workers{};
    // Own bandwidth limit in bytes per second.
    std::optional<std::uint64_t> rate_limit{};
    // File name asked for; the engine cleans it.
    std::optional<std::string> requested_name{};
    // SHA-256 to verify, checked by the engine.
    std::optional<std::string> expected_sha256{};
    std::optional<BrowserContext> browser_context{};
    // A browser hand-off's key: a repeat within 24 hours answers with the same download.
    std::optional<std::string> idempotency_key{};
    // Video format id; makes the download a video job.
    std::optional<std::string> media_format{};
    // Added paused ("Not started") instead of queued.
    bool start_paused = false;
    // Added failed with this reason instead: a link that cannot start (its folder cannot be
    // used) is kept, with why, rather than dropped.
    std::optional<std::string> failed_reason{};
    store::Priority priority = store::Priority::Normal;
};

// What a browser context leaves to store: the link's origin and the kept headers, names in
// lower case, in the context's order (repeated names all kept).
struct ValidatedRequest {
    std::string origin{};
    std::vector<store::HeaderPair> headers{};

    friend bool operator==(const ValidatedRequest&, const ValidatedRequest&) = default;
};

// Longest header value a browser context may bring.
inline constexpr std::size_t max_browser_header_value = 16'384;

// Checks a browser context against its (trimmed) link. Invalid "not a valid link", "browser
// context must belong to the link's own site", or "header <name> is malformed" for a kept
// header that is too long or holds NUL, CR or LF; headers of other names are dropped unread.
[[nodiscard]] std::expected<ValidatedRequest, ManagerError> validate_request(
    std::string_view link, const BrowserContext& context);

// Adds the link (surrounding white space removed) to be saved in `dest_dir`, announces it and
// pumps the queue; returns the new id, or at once the earlier download of a repeated hand-off
// (also of one that is still being added on another thread: one key makes one download).
// A link that parses is stored as it was given unless it holds a user name or password;
// then it is stored as parsed, without them. The folder is the caller's choice.
[[nodiscard]] std::expected<base::Uuid, ManagerError> add_download(
    DownloadManager& manager, std::string_view link, const std::filesystem::path& dest_dir,
    const AddOptions& options);

}  // namespace quillo::core
