#pragma once
// Sealing of small secrets (a download's browser headers) so that they are never stored in the
// clear and only this user can read them back.
//
// KeyFileProtector seals with AES-256-GCM under a random 256-bit key of this user, kept in
// <data folder>/keys/secrets.key (folder 0700, file 0600). The key is made on the first seal
// and never replaced; no key is built into the program. A sealed blob is
//     version (1 byte, 1) | nonce (12 bytes, random per seal) | ciphertext | tag (16 bytes)
// with the version byte authenticated too, so a tampered blob, one sealed under another key or
// one of an unknown version fails with EBADMSG.
//
// Both operations may be called from any thread at once.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/os_error.h"

namespace quillo::platform {

using SecretBytes = std::vector<std::uint8_t>;

class SecretProtector {
  public:
    virtual ~SecretProtector() = default;
    [[nodiscard]] virtual std::expected<SecretBytes, base::OsError> protect(
        std::span<const std::uint8_t> plain) const = 0;
    [[nodiscard]] virtual std::expected<SecretBytes, base::OsError> unprotect(
        std::span<const std::uint8_t> sealed) const = 0;
};

class KeyFileProtector final : public SecretProtector {
  public:
    // The folder must exist; its keys/ subfolder and the key file are made on the first seal.
    explicit KeyFileProtector(std::filesystem::path data_dir);
    ~KeyFileProtector() override;
    KeyFileProtector(const KeyFileProtector&) = delete;
    KeyFileProtector& operator=(const KeyFileProtector&) = delete;

    [[nodiscard]] std::expected<SecretBytes, base::OsError> protect(
        std::span<const std::uint8_t> plain) const override;
    // Never makes a key: without a key file nothing sealed can be opened (ENOENT).
    [[nodiscard]] std::expected<SecretBytes, base::OsError> unprotect(
        std::span<const std::uint8_t> sealed) const override;

    std::filesystem::path key_path() const;

    static constexpr std::uint8_t blob_version = 1;
    static constexpr std::size_t key_size = 32;
    static constexpr std::size_t nonce_size = 12;
    static constexpr std::size_t tag_size = 16;

  private:
    using Key = std::array<std::uint8_t, key_size>;
    std::expected<Key, base::OsError> key(bool create) const;

    std::filesystem::path data_dir_;
    mutable std::mutex mutex_;
    mutable std::optional<Key> key_;  // loaded once, wiped on destruction
};

}  // namespace quillo::platform
