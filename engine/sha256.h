#pragma once
// SHA-256 over bytes fed in order, and reading a file's bytes into it from a position to the
// file's end: the one digest loop that the finish and the running hash of a transfer share.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/error.h"
#include "platform/file.h"

namespace quillo::engine {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    // False when the digest could not be set up (out of memory); every call then fails.
    [[nodiscard]] bool valid() const;
    // Starts over as if nothing had been fed.
    [[nodiscard]] std::expected<void, IoError> reset();
    [[nodiscard]] std::expected<void, IoError> update(std::span<const std::byte> bytes);
    // 64 lower-case hexadecimal characters. The digest cannot be fed afterwards.
    [[nodiscard]] std::expected<std::string, IoError> final_hex();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Feeds `file` from `count` to its end into `digest` in blocks of `buffer`'s size, adding each
// block's length to `count`.
[[nodiscard]] std::expected<void, IoError> hash_to_end(platform::File& file, Sha256& digest,
                                                       std::uint64_t& count,
                                                       std::vector<std::byte>& buffer);

}  // namespace quillo::engine
