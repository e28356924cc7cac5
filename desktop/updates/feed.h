#pragma once
// The update feed's manifest, latest.json:
//
//     {
//       "version": "0.20.0",
//       "platforms": {
//         "linux-x86_64": {
//           "url": "https://example.invalid/quillo-0.20.0-linux-x86_64.tar.gz",
//           "signature": "<the package's .minisig file, Base64-encoded>"
//         }
//       }
//     }
//
// Other members (release notes, dates, other platforms) are ignored. The version is a semantic
// version; only one above the running program's is an update.
//
// The manifest itself is not signed. What binds a package to its version is the package's
// signature: its trusted comment, which minisign's second signature covers, holds the field
// "version:<the package's version>" (made with `minisign -S -t "version:0.20.0" ...`; other
// fields separated by tabs or spaces may stand beside it). A package is installed only when
// that signed version is the version the manifest offers, and newer than the running program.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "desktop/updates/semver.h"
#include "desktop/updates/updater.h"
#include "net/http_client.h"

namespace quillo::desktop::updates {

// None when the manifest's version is not above `current`; the update for `platform` when it
// is; the text of what is wrong with the manifest otherwise.
[[nodiscard]] std::expected<std::optional<Update>, std::string> read_manifest(
    std::string_view text, const SemVer& current, std::string_view platform);

// Nothing when the trusted comment of the package's verified signature names exactly the
// `offered` version and that version is newer than `current`; else the text of why the package
// is not the update.
[[nodiscard]] std::expected<void, std::string> check_signed_version(
    std::string_view trusted_comment, std::string_view offered, const SemVer& current);

// The signature text of a manifest entry: the .minisig file itself, or its Base64.
[[nodiscard]] std::optional<std::string> signature_file_text(std::string_view signature);

// Reads the response's body into `sink` while it stays within `limit` bytes. A body that says
// it is longer is refused before any of it is read, one that turns out longer as soon as it
// passes the limit; `what` names it in the error text ("the update package").
[[nodiscard]] std::expected<void, std::string> read_capped_body(
    net::HttpResponse& response, std::uint64_t limit, std::string_view what,
    const std::function<void(std::string_view)>& sink, std::stop_token stop);

// An HTTP error as one line: its message and causes.
[[nodiscard]] std::string http_error_text(const net::HttpError& error);

}  // namespace quillo::desktop::updates
