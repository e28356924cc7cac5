/*
 * Parses minisign public keys and verifies minisign signature files with Ed25519 and BLAKE2b-512
 * through OpenSSL's EVP interface. Keys and signatures arrive as text: lines_of and trim cut them
 * up and decode_base64 turns a line into bytes, whose first two bytes name the algorithm and next
 * eight the key id. verify_minisign checks the data against the signature line, then the trusted
 * comment against the global signature, and returns the comment only when both hold. Nothing is
 * kept between calls.
 */
#include "desktop/updates/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quillo::desktop::updates {
namespace {

// A decoded key line is a two-byte algorithm tag, an eight-byte key id and a 32-byte Ed25519
// public key: 42 bytes.
constexpr std::size_t key_line_bytes = 2 + 8 + 32;
// A decoded signature line is the same tag and key id followed by a 64-byte Ed25519 signature: 74
// bytes.
constexpr std::size_t signature_line_bytes = 2 + 8 + 64;
constexpr std::size_t global_signature_bytes = 64;
constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The prefix includes its space, so the returned comment starts after it.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Standard Base64 alphabet only: '=', whitespace, '-' and '_' give -1, which makes decode_base64
// fail.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Lines without their "\r\n" or "\n" endings.
std::vector<std::string_view> lines_of(std::string_view text) {
    // "a\r\nb\n" gives "a" and "b": a final newline adds no empty line, while "a\n\nb" keeps its
    // empty middle line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<MinisignKey> key_from_line(std::string_view line) {
    // Anything but 42 bytes starting with 'E','d' is refused.
    auto bytes = decode_base64(trim(line));
    if (!bytes || bytes->size() != key_line_bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return std::nullopt;
    }
    MinisignKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
    return key;
}

std::optional<MinisignKey> key_from_file(std::string_view text) {
    auto lines = lines_of(text);
    // A key file needs a comment line first; the key is on the second line and later lines are
    // ignored.
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix)) {
        return std::nullopt;
    }
    return key_from_line(lines[1]);
}

// Deleters so the OpenSSL objects are freed on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool ed25519_verify(const MinisignKey& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // No digest is named: Ed25519 verifies the whole message in one call. Any setup failure counts
    // as a failed verification.
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b_512(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    // The reported length is checked too, so only a full 64-byte digest is used.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) !=
            1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace

std::string_view verify_error_text(VerifyError error) {
    switch (error) {
        case VerifyError::MalformedSignature:
            return "the signature is not a valid minisign signature";
        case VerifyError::UnknownAlgorithm:
            return "the signature uses an unknown algorithm";
        case VerifyError::OtherKey:
            return "the signature was made with another key";
        case VerifyError::BadSignature:
            return "the signature does not match the package";
        case VerifyError::BadTrustedComment:
            return "the signature's trusted comment does not verify";
    }
    // Reached only for a value outside the listed enumerators.
    return "the signature does not verify";
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Only lengths that are a multiple of four are read; at most two trailing '=' are skipped, and
    // an '=' anywhere else fails through base64_value.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int v = base64_value(text[i]);
        if (v < 0) {
            return std::nullopt;
        }
        // Each character adds six bits, and whenever eight are ready the top byte is emitted and
        // the rest kept: for "QQ==", two 'Q' (16) give 1040 in 12 bits, so byte 65 is emitted and
        // 0 remains.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    // The bits after the last whole byte are zero in the one encoding of those bytes; any
    // other text for them would be a second spelling of the same key or signature.
    if (buffer != 0) {
        // With "QR==" the remainder is 1, so the text is refused.
        return std::nullopt;
    }
    return out;
}

std::optional<MinisignKey> parse_minisign_key(std::string_view text) {
    // Three forms are tried in order: a whole key file, a bare key line, then Base64 of a key
    // file.
    text = trim(text);
    if (auto key = key_from_file(text)) {
        return key;
    }
    if (auto key = key_from_line(text)) {
        return key;
    }
    if (auto decoded = decode_base64(text)) {
        return key_from_file(
            std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    }
    return std::nullopt;
}

std::expected<std::string, VerifyError> verify_minisign(const MinisignKey& key,
                                                        std::span<const std::uint8_t> data,
                                                        std::string_view signature_file) {
    auto lines = lines_of(signature_file);
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix)) {
        return std::unexpected(VerifyError::MalformedSignature);
    }
    auto signature = decode_base64(trim(lines[1]));
    auto global = decode_base64(trim(lines[3]));
    if (!signature || signature->size() != signature_line_bytes || !global ||
        global->size() != global_signature_bytes) {
        return std::unexpected(VerifyError::MalformedSignature);
    }
    // With 'E','D' the signature covers the BLAKE2b-512 digest of the data; with 'E','d' it covers
    // the data itself.
    const bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
    const bool plain = (*signature)[0] == 'E' && (*signature)[1] == 'd';
    if (!prehashed && !plain) {
        return std::unexpected(VerifyError::UnknownAlgorithm);
    }
    // The key id follows the tag; a mismatch is reported before any verification runs.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2)) {
        return std::unexpected(VerifyError::OtherKey);
    }
    // The 64 signature bytes follow the two-byte tag and eight-byte key id.
    const std::span<const std::uint8_t> sig(signature->data() + 10, 64);
    bool good = false;
    if (prehashed) {
        auto digest = blake2b_512(data);
        good = digest && ed25519_verify(key, sig, *digest);
    } else {
        good = ed25519_verify(key, sig, data);
    }
    if (!good) {
        return std::unexpected(VerifyError::BadSignature);
    }
    // Only the text after the prefix is covered by the global signature and returned.
    const std::string_view comment = lines[2].substr(trusted_prefix.size());
    // The global signature covers the 64 signature bytes followed by the comment, so a comment
    // paired with another signature fails here.
    std::vector<std::uint8_t> signed_comment(sig.begin(), sig.end());
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (!ed25519_verify(key, *global, signed_comment)) {
        return std::unexpected(VerifyError::BadTrustedComment);
    }
    // Returned only after both signatures have verified.
    return std::string(comment);
}

}  // namespace quillo::desktop::updates
