#pragma once
// A download's browser headers (cookie, referrer, ...), kept only sealed by the secret
// protector, with the one origin they may be sent to.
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
