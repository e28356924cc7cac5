/*
 * Checks the minisign verifier and key parser against real keys and signatures made by the
 * minisign tool in a sandbox, and checks the strict Base64 decoder. The fixture makes two key
 * pairs and a 100,003-byte package, then parses our public key into key_. Each test signs the
 * package and hands verify_minisign the original text or a changed copy of the bytes or the
 * signature file, expecting an exact VerifyError. Line helpers split and rejoin signature files so
 * that a single line can be altered.
 */
#include "desktop/updates/minisign.h"

#include <gtest/gtest.h>

#include "desktop/updates/tests/minisign_tool.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::updates {
namespace {

using testing::encode_base64;
using testing::MinisignKeyPair;

// Copies the characters into bytes, so text can be compared with decoded output.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// getline drops each '\n' and still yields a last line that has none; empty text yields no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Every line gets a trailing newline, the last one included.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return out;
}

// The signature line decoded, changed by `edit`, and encoded again.
std::string edit_signature_line(const std::string& file,
                                const std::function<void(std::string&)>& edit) {
    // at(1) throws if the file has fewer than two lines; the second line is the Base64 signature
    // line, whose bytes the callers edit at offsets 1 and 2 onward.
    auto lines = split_lines(file);
    auto raw = decode_base64(lines.at(1));
    std::string bytes(raw->begin(), raw->end());
    edit(bytes);
    lines[1] = encode_base64(bytes);
    return join_lines(lines);
}

class Minisign : public ::testing::Test {
  protected:
    // Each ASSERT stops the test before it runs if minisign made no keys or our key does not
    // parse.
    void SetUp() override {
        ASSERT_TRUE(ours_.ok()) << "minisign could not make a key pair";
        ASSERT_TRUE(theirs_.ok());
        // The file is read back so that data_ holds exactly the bytes minisign signed.
        package_ = sandbox_.write_file("package.tar", std::string(100'000, 'p') + "end");
        data_ = bytes_of(sandbox_.read_file("package.tar"));
        auto key = parse_minisign_key(ours_.public_key_config());
        ASSERT_TRUE(key);
        key_ = *key;
    }

    test::Sandbox sandbox_;
    // Members are built in declaration order, so sandbox_ exists before either key pair creates
    // its folder in it.
    MinisignKeyPair ours_{sandbox_ / "ours"};
    MinisignKeyPair theirs_{sandbox_ / "theirs"};
    std::filesystem::path package_;
    std::vector<std::uint8_t> data_;
    MinisignKey key_;
};

TEST_F(Minisign, VerifiesBothAlgorithmsAndRefusesEveryChange) {
    // Byte 1 of the decoded signature line tells which form was signed, 'D' for the digest and 'd'
    // for the raw bytes, so the cases below really cover both.
    const auto hashed = ours_.sign(package_);
    const auto legacy = ours_.sign(package_, true);
    const auto other = theirs_.sign(package_);
    ASSERT_TRUE(hashed && legacy && other);
    ASSERT_EQ(decode_base64(split_lines(*hashed)[1])->at(1), 'D');
    ASSERT_EQ(decode_base64(split_lines(*legacy)[1])->at(1), 'd');

    auto flipped = data_;
    // Flips the lowest bit of one byte in the middle of the package.
    flipped[50'000] ^= 0x01;
    auto hashed_lines = split_lines(*hashed);
    auto changed_comment = hashed_lines;
    changed_comment[2] = "trusted comment: release 9.9.9";
    // Another key's signature under our key id: only the signature check can tell.
    const std::string other_with_our_id = edit_signature_line(*other, [&](std::string& b) {
        // Writes our key id over the other signature from offset 2 onward.
        std::copy(key_.key_id.begin(), key_.key_id.end(), b.begin() + 2);
    });
    const std::string unknown_algorithm =
        edit_signature_line(*hashed, [](std::string& b) { b[1] = 'x'; });

    struct Case {
        std::string name;
        std::vector<std::uint8_t> data;
        std::string signature;
        std::optional<VerifyError> error;
    };
    const std::vector<Case> cases = {
        {"prehashed", data_, *hashed, std::nullopt},
        {"legacy", data_, *legacy, std::nullopt},
        {"flipped byte, prehashed", flipped, *hashed, VerifyError::BadSignature},
        {"flipped byte, legacy", flipped, *legacy, VerifyError::BadSignature},
        {"other key", data_, *other, VerifyError::OtherKey},
        {"other key under our id", data_, other_with_our_id, VerifyError::BadSignature},
        {"changed trusted comment", data_, join_lines(changed_comment),
         VerifyError::BadTrustedComment},
        {"unknown algorithm", data_, unknown_algorithm, VerifyError::UnknownAlgorithm},
        {"two lines only", data_, hashed_lines[0] + "\n" + hashed_lines[1] + "\n",
         VerifyError::MalformedSignature},
        {"cut inside the signature", data_, hashed->substr(0, hashed_lines[0].size() + 40),
         VerifyError::MalformedSignature},
        {"cut inside the global signature", data_, hashed->substr(0, hashed->size() - 10),
         VerifyError::MalformedSignature},
        {"empty", data_, "", VerifyError::MalformedSignature},
    };
    // A case with no error must verify; its result is the trusted comment without its prefix.
    for (const Case& c : cases) {
        auto result = verify_minisign(key_, c.data, c.signature);
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name;
            // The default comment of the signing tool.
            EXPECT_EQ(*result, "release") << c.name;
        }
    }
}

// Our key is accepted in three forms: the 152-character Base64 of the key file, the key file
// itself, and its bare second line.
TEST_F(Minisign, ReadsTheKeyInEachFormItIsWrittenIn) {
    const std::string file = sandbox_.read_file("ours/key.pub");
    const std::string line = split_lines(file).at(1);
    EXPECT_EQ(ours_.public_key_config().size(), 152u);
    for (const std::string& form : {ours_.public_key_config(), file, line}) {
        auto key = parse_minisign_key(form);
        ASSERT_TRUE(key) << form;
        EXPECT_EQ(key->key_id, key_.key_id);
        EXPECT_EQ(key->public_key, key_.public_key);
    }
    for (const std::string& bad :
         {std::string(), std::string("RWQ"), line.substr(0, line.size() - 4),
          encode_base64("untrusted comment: x\nnot a key\n"),
          // A signature line is not a key.
          split_lines(*ours_.sign(package_)).at(1)}) {
        // Each bad form is refused: empty text, a short prefix, a line missing four characters, a
        // file whose key line is not Base64, and a signature line.
        EXPECT_FALSE(parse_minisign_key(bad)) << bad;
    }
}

// In "AB==", 'B' is 1, so two characters give 12 bits, one byte and 4 leftover bits of 0001, which
// is refused; "aGVsbG9=" leaves the bits 01.
TEST(Base64, DecodesOnlyStrictPaddedText) {
    EXPECT_EQ(decode_base64("aGVsbG8="), bytes_of("hello"));
    EXPECT_EQ(decode_base64("aGVsbA=="), bytes_of("hell"));
    EXPECT_EQ(decode_base64("aGVs"), bytes_of("hel"));
    EXPECT_EQ(decode_base64(""), bytes_of(""));
    EXPECT_EQ(decode_base64("AA=="), std::vector<std::uint8_t>{0});
    EXPECT_EQ(decode_base64("AAA="), (std::vector<std::uint8_t>{0, 0}));
    // Bits left over after the last whole byte must be zero.
    for (std::string_view bad : {"aGVsbG8", "aGV=bG8=", "aGVs bG8=", "====", "aGVsbG8*",
                                 "AB==", "AP==", "AAB=", "aGVsbG9="}) {
        EXPECT_FALSE(decode_base64(bad)) << bad;
    }
}

}  // namespace
}  // namespace quillo::desktop::updates
