/*
 * Checks KeyFileProtector, which seals secrets into versioned blobs using a key file under a given
 * folder and opens them again. A blob is expected to be one version byte, a 12-byte nonce,
 * ciphertext as long as the plaintext and a 16-byte tag. The first protect creates
 * keys/secrets.key: 32 bytes, mode 0600, in a 0700 folder. Later instances on the same folder
 * reuse that key, concurrent creators end up on one key, unprotect never creates it, and a damaged
 * key file is left untouched. Failures surface as errno codes such as EBADMSG, ENOENT and EINVAL.
 */
#include "platform/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "test/support/sandbox.h"

namespace quillo::platform {
namespace {

SecretBytes secret_of(std::string_view text) {
    return SecretBytes(text.begin(), text.end());
}

// Masking with 07777 keeps the setuid, setgid and sticky bits, so an exact compare also rejects
// those; lstat reads a link's own mode.
mode_t permissions_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class KeyFileProtectorTest : public ::testing::Test {
  protected:
    test::Sandbox sandbox;
    // Declared after sandbox so it is constructed after it; the protector is built from
    // sandbox.path().
    KeyFileProtector protector{sandbox.path()};
};

TEST_F(KeyFileProtectorTest, SealsAndOpensWithoutKeepingTheClearText) {
    // Sizes 0, 1 and 100000 are sealed. For size 1 the blob is 1 + 12 + 1 + 16 = 30 bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100'000}}) {
        SecretBytes plain(size);
        for (std::size_t i = 0; i < size; ++i)
            plain[i] = static_cast<std::uint8_t>('a' + i % 26);
        auto sealed = protector.protect(plain);
        ASSERT_TRUE(sealed.has_value()) << base::to_string(sealed.error());
        EXPECT_EQ(sealed->size(), 1 + 12 + size + 16);
        EXPECT_EQ((*sealed)[0], KeyFileProtector::blob_version);
        // The first 16 plaintext bytes must appear nowhere in the blob. Shorter inputs are skipped
        // because a short run could match by chance.
        if (size >= 16) {
            EXPECT_EQ(
                std::search(sealed->begin(), sealed->end(), plain.begin(), plain.begin() + 16),
                sealed->end());
        }
        auto opened = protector.unprotect(*sealed);
        ASSERT_TRUE(opened.has_value()) << base::to_string(opened.error());
        EXPECT_EQ(*opened, plain);
    }
    // A fresh nonce per seal: the same secret never seals to the same blob.
    EXPECT_NE(protector.protect(secret_of("Cookie\tsid=1\n")),
              protector.protect(secret_of("Cookie\tsid=1\n")));
}

// The key path, the folder and file modes and the key length are checked. A new instance on the
// same folder must reuse the key unchanged and open the earlier blob.
TEST_F(KeyFileProtectorTest, KeyIsMadeOncePrivatelyAndKeptForLaterRuns) {
    auto sealed = protector.protect(secret_of("secret"));
    ASSERT_TRUE(sealed.has_value());
    const auto key_path = protector.key_path();
    EXPECT_EQ(key_path, sandbox.path() / "keys" / "secrets.key");
    EXPECT_EQ(permissions_of(sandbox.path() / "keys"), 0700u);
    EXPECT_EQ(permissions_of(key_path), 0600u);
    EXPECT_EQ(std::filesystem::file_size(key_path), 32u);
    const std::string key_before = sandbox.read_file("keys/secrets.key");
    // Only the key itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.path() / "keys"), {}), 1);

    KeyFileProtector next_run(sandbox.path());
    ASSERT_TRUE(next_run.protect(secret_of("more")).has_value());
    EXPECT_EQ(sandbox.read_file("keys/secrets.key"), key_before);
    auto opened = next_run.unprotect(*sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, secret_of("secret"));
}

TEST_F(KeyFileProtectorTest, ProcessesRacingToMakeTheKeyAgreeOnOne) {
    constexpr int racers = 8;
    std::vector<SecretBytes> sealed(racers);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < racers; ++i) {
            // Each thread has its own protector, as separate processes would. One later protector
            // must open every blob, which works only if all racers used the same key. A racer
            // whose protect failed leaves an empty blob, which then fails to open.
            threads.emplace_back([&, i] {
                KeyFileProtector own(sandbox.path());  // each with its own cache, as processes
                auto blob = own.protect(secret_of("racer " + std::to_string(i)));
                if (blob)
                    sealed[static_cast<std::size_t>(i)] = std::move(*blob);
            });
        }
    }
    KeyFileProtector later(sandbox.path());
    for (int i = 0; i < racers; ++i) {
        auto opened = later.unprotect(sealed[static_cast<std::size_t>(i)]);
        ASSERT_TRUE(opened.has_value()) << i << ": " << base::to_string(opened.error());
        EXPECT_EQ(*opened, secret_of("racer " + std::to_string(i)));
    }
}

TEST_F(KeyFileProtectorTest, TamperedTruncatedOrForeignBlobsAreRefused) {
    auto sealed = protector.protect(secret_of("Referer\thttps://example.test/\n"));
    ASSERT_TRUE(sealed.has_value());

    // Every byte is covered: version, nonce, ciphertext and tag.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        // Flipping the low bit of each byte in turn must give EBADMSG every time, header bytes
        // included.
        SecretBytes tampered = *sealed;
        tampered[i] ^= 0x01;
        auto opened = protector.unprotect(tampered);
        ASSERT_FALSE(opened.has_value()) << "byte " << i;
        EXPECT_EQ(opened.error().code, EBADMSG) << "byte " << i;
    }
    // 28 is one short of the 29-byte minimum (1 + 12 + 16). Every truncation, including to zero
    // bytes, must fail with EBADMSG.
    for (const std::size_t keep :
         {std::size_t{0}, std::size_t{1}, std::size_t{28}, sealed->size() - 1}) {
        const SecretBytes truncated(sealed->begin(), sealed->begin() + static_cast<long>(keep));
        EXPECT_EQ(protector.unprotect(truncated).error().code, EBADMSG) << keep;
    }

    // A protector on another folder makes its own key, so the first protector's blob must fail
    // with the EBADMSG text.
    test::Sandbox other_user;
    KeyFileProtector foreign(other_user.path());
    ASSERT_TRUE(foreign.protect(secret_of("x")).has_value());
    auto opened = foreign.unprotect(*sealed);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(base::to_string(opened.error()), base::os_error_text(EBADMSG));
}

TEST_F(KeyFileProtectorTest, OpeningWithoutAKeyFailsAndMakesNone) {
    // With no key file, opening 40 bytes fails with ENOENT, and the keys folder must not be
    // created.
    auto opened = protector.unprotect(SecretBytes(40, 1));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(sandbox.path() / "keys"));
}

TEST_F(KeyFileProtectorTest, DamagedKeyFileIsReportedAndNeverReplaced) {
    // A 5-byte key file makes protect fail with EINVAL and must stay as it was. A protector on a
    // missing folder reports ENOENT.
    sandbox.write_file("keys/secrets.key", "short");
    EXPECT_EQ(protector.protect(secret_of("x")).error().code, EINVAL);
    EXPECT_EQ(sandbox.read_file("keys/secrets.key"), "short");

    KeyFileProtector missing_folder(sandbox.path() / "absent");
    EXPECT_EQ(missing_folder.protect(secret_of("x")).error().code, ENOENT);
}

}  // namespace
}  // namespace quillo::platform
