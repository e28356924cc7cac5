#pragma once
// The headers a download sends to its own origin and to no other: the browser's (cookie,
// referrer, ...) and the credential of a link that held a user name or a password. They are
// kept only sealed by the secret protector, with that one origin.
//
// Before sealing the headers are one line per header: name, TAB, value, LF. A name holds no
// TAB, CR or LF; a value holds no CR or LF (a TAB is allowed). Nothing is folded or trimmed.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/protect.h"
#include "store/store_error.h"

namespace quillo::store {

using HeaderPair = std::pair<std::string, std::string>;  // name, value

// The header that carries a link's own credential. The browser's headers never include one
// (only cookie, referer, user-agent and accept-language are taken from a browser), so a pair of
// this name is always the link's: it stays as long as the download, since a restart of a
// finished download must still log in, while the browser's headers go when the run is done.
inline constexpr std::string_view link_credential_header = "Authorization";

struct SecretRecord {
    std::string scope_origin{};
    std::vector<HeaderPair> headers{};  // in the order they were saved

    friend bool operator==(const SecretRecord&, const SecretRecord&) = default;
};

// The payload of the headers; the first header that cannot be written as a line fails with
// Range "header".
[[nodiscard]] std::expected<std::string, StoreError> build_secret_payload(
    std::span<const HeaderPair> headers);

// Splits a payload into headers: lines at LF (one CR before the LF dropped), each line split at
// its first TAB; lines without a TAB are skipped. Never fails.
std::vector<HeaderPair> parse_secret_payload(std::string_view payload);

// Seal and open through the protector; failures, and payloads of 4 GiB or more, are Protect.
[[nodiscard]] std::expected<platform::SecretBytes, StoreError> protect_secret(
    const platform::SecretProtector* protector, std::span<const std::uint8_t> plain);
[[nodiscard]] std::expected<platform::SecretBytes, StoreError> unprotect_secret(
    const platform::SecretProtector* protector, std::span<const std::uint8_t> sealed);

}  // namespace quillo::store
