/*
 * Seals and opens secrets with AES-256-GCM under one key kept in a file below the data folder.
 * key() loads the key once, or, when asked to create it, writes a fresh key under a temporary name
 * and links it into place; it then caches the key under the mutex. protect and unprotect each take
 * a copy of the key, use it and wipe the copy. A sealed blob is a version byte, a random nonce,
 * the ciphertext and the tag. The version byte is also fed in as authenticated data, so altering
 * it makes opening fail.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>

#include "base/uuid.h"
#include "platform/unique_fd.h"

namespace quillo::platform {
namespace {

using Unexpected = std::unexpected<base::OsError>;

Unexpected os_error(int code) {
    return Unexpected(base::OsError{code});
}

// Failures inside the cipher library carry no errno of their own.
Unexpected cipher_failure() {
    return os_error(EIO);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The cipher API counts in int; longer inputs go through in slices.
constexpr std::size_t slice = 1u << 30;

bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> in,
                   std::uint8_t* out) {
    std::size_t done = 0;
    while (done < in.size()) {
        const int n = static_cast<int>(std::min(slice, in.size() - done));
        int written = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done, n)
                               : EVP_DecryptUpdate(ctx, out + done, &written, in.data() + done, n);
        // GCM is a stream mode, so each update writes exactly as many bytes as it takes; any other
        // count is a failure.
        if (ok != 1 || written != n)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::expected<void, base::OsError> read_exact(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, out, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return os_error(errno);
        // End of file before `size` bytes is an error, not a short success.
        if (got == 0)
            return os_error(EINVAL);  // shorter than a key
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<void, base::OsError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // Partial writes are continued from where they stopped.
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return os_error(errno);
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return {};
}

}  // namespace

KeyFileProtector::KeyFileProtector(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)) {}

// The cached key is wiped before its memory is freed.
KeyFileProtector::~KeyFileProtector() {
    if (key_)
        OPENSSL_cleanse(key_->data(), key_->size());
}

std::filesystem::path KeyFileProtector::key_path() const {
    return data_dir_ / "keys" / "secrets.key";
}

std::expected<KeyFileProtector::Key, base::OsError> KeyFileProtector::key(bool create) const {
    std::lock_guard lock(mutex_);
    // Every caller gets a copy, which it must wipe itself.
    if (key_)
        return *key_;

    const std::filesystem::path dir = data_dir_ / "keys";
    const std::filesystem::path path = key_path();
    // Without `create` no folder is made, and the open below fails with ENOENT.
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return os_error(errno);
    }
    // Two tries: a process that loses the race to make the key reads the winner's.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_NOFOLLOW refuses a symbolic link at the key's name.
        UniqueFd existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (existing) {
            struct stat st {};
            if (::fstat(existing.get(), &st) != 0)
                return os_error(errno);
            // A damaged key file is reported, never replaced: replacing it would lose every
            // secret sealed under it.
            if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(key_size)) {
                return os_error(EINVAL);
            }
            Key loaded{};
            if (auto read = read_exact(existing.get(), loaded.data(), loaded.size()); !read) {
                return std::unexpected(read.error());
            }
            key_ = loaded;
            OPENSSL_cleanse(loaded.data(), loaded.size());
            return *key_;
        }
        // Only a missing key file with `create` set goes on to make a key; any other open failure
        // is returned.
        if (errno != ENOENT || !create)
            return os_error(errno);

        // Written in full under a private name first, then linked into place: link() fails when
        // the key exists, so the key is made exactly once and nobody ever reads half of it.
        Key fresh{};
        base::fill_random(fresh.data(), fresh.size());
        const std::filesystem::path temp =
            dir / (".secrets.key." + base::Uuid::random_v4().to_string());
        int failure = 0;
        {
            UniqueFd out(
                ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!out)
                return os_error(errno);
            if (auto written = write_all(out.get(), fresh.data(), fresh.size()); !written) {
                failure = written.error().code;
            } else if (::fsync(out.get()) != 0) {
                failure = errno;
            }
        }
        // The key is linked into place only after it was written in full and synced.
        if (failure == 0 && ::link(temp.c_str(), path.c_str()) != 0) {
            failure = errno;
        }
        ::unlink(temp.c_str());
        if (failure == 0) {
            UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (folder)
                ::fsync(folder.get());  // the key's name survives a crash too
            key_ = fresh;
            OPENSSL_cleanse(fresh.data(), fresh.size());
            return *key_;
        }
        OPENSSL_cleanse(fresh.data(), fresh.size());
        // EEXIST means another process linked its key first; the next try reads that key. If the
        // second try also meets EEXIST, the call fails with it.
        if (failure != EEXIST)
            return os_error(failure);
    }
    return os_error(EEXIST);
}

std::expected<SecretBytes, base::OsError> KeyFileProtector::protect(
    std::span<const std::uint8_t> plain) const {
    auto k = key(true);
    if (!k)
        return Unexpected(k.error());

    SecretBytes blob(1 + nonce_size + plain.size() + tag_size);
    blob[0] = blob_version;
    std::uint8_t* nonce = blob.data() + 1;
    std::uint8_t* body = nonce + nonce_size;
    std::uint8_t* tag = body + plain.size();
    base::fill_random(nonce, nonce_size);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int unused = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &unused, blob.data(), 1) == 1 &&
        cipher_update(ctx.get(), true, plain, body) &&
        EVP_EncryptFinal_ex(ctx.get(), tag, &unused) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) == 1;
    // The key copy is wiped whether or not sealing worked.
    OPENSSL_cleanse(k->data(), k->size());
    if (!ok)
        return cipher_failure();
    return blob;
}

std::expected<SecretBytes, base::OsError> KeyFileProtector::unprotect(
    std::span<const std::uint8_t> sealed) const {
    // A blob too short for version, nonce and tag, or with another version, is refused before any
    // key is touched. key(false) never makes a key just to open a blob.
    if (sealed.size() < 1 + nonce_size + tag_size || sealed[0] != blob_version) {
        return os_error(EBADMSG);
    }
    auto k = key(false);
    if (!k)
        return Unexpected(k.error());

    const std::uint8_t* nonce = sealed.data() + 1;
    const std::span<const std::uint8_t> body =
        sealed.subspan(1 + nonce_size, sealed.size() - 1 - nonce_size - tag_size);
    std::uint8_t tag[tag_size];
    // The tag is copied out because the control call takes a non-const pointer.
    std::copy_n(sealed.end() - tag_size, tag_size, tag);

    SecretBytes plain(body.size());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int unused = 0;
    const bool set_up =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &unused, sealed.data(), 1) == 1 &&
        cipher_update(ctx.get(), false, body, plain.data()) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag) == 1;
    OPENSSL_cleanse(k->data(), k->size());
    if (!set_up)
        return cipher_failure();
    // The final step checks the tag and writes no bytes in GCM. On a mismatch the decrypted bytes
    // are wiped and EBADMSG is returned.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + plain.size(), &unused) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return os_error(EBADMSG);
    }
    return plain;
}

}  // namespace quillo::platform
