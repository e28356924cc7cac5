#pragma once
// Verification of minisign signatures with OpenSSL's Ed25519 and BLAKE2b-512.
//
// A public key is the two bytes "Ed", an 8-byte key id and the 32-byte Ed25519 key, Base64 on
// the second line of a key file. A signature file has four lines: an untrusted comment, the
// Base64 of the algorithm ("Ed": the signature is over the bytes themselves; "ED": over their
// BLAKE2b-512 digest), the key id and the 64-byte signature, then "trusted comment: " with its
// text, and the Base64 of a second signature over the first signature followed by that text.
// Both signatures must verify and the key ids must match, so neither the data nor the trusted
// comment can be changed, and a signature of another key is told apart from a forged one.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::desktop::updates {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

enum class VerifyError {
    MalformedSignature,  // not a signature file, or cut short
    UnknownAlgorithm,
    OtherKey,           // the key ids differ
    BadSignature,       // the data does not match the signature
    BadTrustedComment,  // the trusted comment does not match its signature
};

std::string_view verify_error_text(VerifyError error);

// The key from a key file's text, the Base64 of that text (as the configuration keeps it), or
// the key line alone. None when it is none of these.
[[nodiscard]] std::optional<MinisignKey> parse_minisign_key(std::string_view text);

// Checks `signature_file` (the text of a .minisig file) over `data`; gives its trusted comment,
// which the key vouches for as much as for the data.
[[nodiscard]] std::expected<std::string, VerifyError> verify_minisign(
    const MinisignKey& key, std::span<const std::uint8_t> data, std::string_view signature_file);

// Strict standard Base64 with padding; none on any other character or a wrong length.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace quillo::desktop::updates
