/*
 * Converts header lists to and from the line payload that gets sealed, and wraps the protector's
 * seal and open calls. parse_secret_payload gives back exactly the headers that
 * build_secret_payload accepted. protect_secret and unprotect_secret share one helper, which
 * checks the size and the protector before it calls through a member pointer.
 */
#include "store/secret.h"

#include <cerrno>

namespace quillo::store {

std::expected<std::string, StoreError> build_secret_payload(std::span<const HeaderPair> headers) {
    std::string payload;
    for (const auto& [name, value] : headers) {
        // A TAB in a name would move the split point that parsing uses, and a CR or LF in either
        // part would start a new line. A TAB in a value can stay, because parsing splits at the
        // first TAB only.
        if (name.find_first_of("\t\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            return std::unexpected(StoreError::range("header"));
        }
        // Example: {"Cookie","a=1"} followed by {"Referer","x"} becomes
        // "Cookie\ta=1\nReferer\tx\n". An empty header list gives an empty payload.
        payload.append(name).append(1, '\t').append(value).append(1, '\n');
    }
    return payload;
}

std::vector<HeaderPair> parse_secret_payload(std::string_view payload) {
    std::vector<HeaderPair> headers;
    while (!payload.empty()) {
        std::string_view line;
        const auto lf = payload.find('\n');
        // A last line without an LF is still taken, but a CR at its end is kept rather than
        // dropped.
        if (lf == std::string_view::npos) {
            line = payload;
            payload = {};
        } else {
            line = payload.substr(0, lf);
            payload.remove_prefix(lf + 1);
            if (line.ends_with('\r')) {
                line.remove_suffix(1);
            }
        }
        const auto tab = line.find('\t');
        if (tab != std::string_view::npos) {
            headers.emplace_back(std::string(line.substr(0, tab)),
                                 std::string(line.substr(tab + 1)));
        }
    }
    return headers;
}

namespace {

// The sealed size has always been carried in 32 bits; larger payloads are refused outright.
constexpr std::uint64_t largest_secret = 0xFFFF'FFFFull;

}  // namespace

namespace {

using ProtectorCall = std::expected<platform::SecretBytes, base::OsError> (
    platform::SecretProtector::*)(std::span<const std::uint8_t>) const;

std::expected<platform::SecretBytes, StoreError> through(const platform::SecretProtector* protector,
                                                         ProtectorCall call,
                                                         std::span<const std::uint8_t> bytes) {
    // The size is checked before the protector, so an oversized input reports too-large even when
    // there is no protector.
    if (bytes.size() > largest_secret) {
        return std::unexpected(StoreError::protect_too_large());
    }
    if (protector == nullptr) {
        return std::unexpected(StoreError::protect_os(ENOKEY));
    }
    // call is either protect or unprotect; both have this signature.
    auto done = (protector->*call)(bytes);
    if (!done) {
        return std::unexpected(StoreError::protect_os(done.error().code));
    }
    return std::move(*done);
}

}  // namespace

std::expected<platform::SecretBytes, StoreError> protect_secret(
    const platform::SecretProtector* protector, std::span<const std::uint8_t> plain) {
    return through(protector, &platform::SecretProtector::protect, plain);
}

std::expected<platform::SecretBytes, StoreError> unprotect_secret(
    const platform::SecretProtector* protector, std::span<const std::uint8_t> sealed) {
    return through(protector, &platform::SecretProtector::unprotect, sealed);
}

}  // namespace quillo::store
