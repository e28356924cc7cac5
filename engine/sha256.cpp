/*
 * Wraps an OpenSSL EVP context for SHA-256 and streams file contents into it. A Sha256 owns its
 * context through Context. reset, update and final_hex all check valid() first, so a context that
 * failed to start makes each call return an IoError instead of reaching OpenSSL. hash_to_end reads
 * a file from an offset in buffer-sized pieces and feeds each piece to a digest.
 */
#include "engine/sha256.h"

#include <openssl/evp.h>

namespace quillo::engine {
namespace {

const IoError kDigestFailed{"SHA-256 digest failed"};

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first, in lower case: 32 digest bytes become 64 characters, and 0xAB becomes
        // "ab".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

}  // namespace

struct Sha256::Context {
    EVP_MD_CTX* evp = nullptr;
    ~Context() { EVP_MD_CTX_free(evp); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->evp = EVP_MD_CTX_new();
    // A failed init frees and nulls the context, so valid() reports false rather than a
    // half-started digest.
    if (context_->evp != nullptr && EVP_DigestInit_ex(context_->evp, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_->evp);
        context_->evp = nullptr;
    }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

bool Sha256::valid() const {
    return context_ && context_->evp != nullptr;
}

std::expected<void, IoError> Sha256::reset() {
    if (!valid() || EVP_DigestInit_ex(context_->evp, EVP_sha256(), nullptr) != 1) {
        return std::unexpected(IoError{"cannot start a SHA-256 digest"});
    }
    return {};
}

std::expected<void, IoError> Sha256::update(std::span<const std::byte> bytes) {
    if (!valid() || EVP_DigestUpdate(context_->evp, bytes.data(), bytes.size()) != 1) {
        return std::unexpected(kDigestFailed);
    }
    return {};
}

// Finalizing ends the digest; reset() restarts the context before it can hash again.
std::expected<std::string, IoError> Sha256::final_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!valid() || EVP_DigestFinal_ex(context_->evp, digest, &size) != 1) {
        return std::unexpected(kDigestFailed);
    }
    return hex(std::span(digest, size));
}

std::expected<void, IoError> hash_to_end(platform::File& file, Sha256& digest, std::uint64_t& count,
                                         std::vector<std::byte>& buffer) {
    for (;;) {
        // count is both the read offset and the running total, so after a failure it still holds
        // the bytes hashed so far.
        auto n = file.read_at(buffer, count);
        if (!n) {
            return std::unexpected(IoError{platform::to_string(n.error())});
        }
        // A zero-byte read is taken as the end of the file.
        if (*n == 0) {
            return {};
        }
        if (auto fed = digest.update(std::span(buffer).first(*n)); !fed) {
            return fed;
        }
        count += *n;
    }
}

}  // namespace quillo::engine
