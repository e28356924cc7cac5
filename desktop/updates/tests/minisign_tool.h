#pragma once
// Debian's minisign, run by tests to make a fresh key pair and signatures in a sandbox, so
// that no signing secret ever lives in the repository.

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quillo::desktop::updates::testing {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string encode_base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

class MinisignKeyPair {
  public:
    // A new key pair in `folder` (created), without a password.
    explicit MinisignKeyPair(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        ok_ = run("minisign -G -W -f -p " + quoted(pub()) + " -s " + quoted(sec()));
    }
    bool ok() const { return ok_; }

    std::filesystem::path pub() const { return folder_ / "key.pub"; }
    std::filesystem::path sec() const { return folder_ / "key.sec"; }
    // The key as the configuration holds it: the Base64 of the key file.
    std::string public_key_config() const { return encode_base64(read_text(pub())); }

    // The signature file text for `file`; legacy signs the bytes ("Ed"), else their digest.
    std::optional<std::string> sign(const std::filesystem::path& file, bool legacy = false,
                                    const std::string& trusted_comment = "release") const {
        const auto sig =
            folder_ / (file.filename().string() + (legacy ? ".legacy" : "") + ".minisig");
        if (!run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(sec()) +
                 " -m " + quoted(file) + " -x " + quoted(sig) + " -t " + quoted(trusted_comment))) {
            return std::nullopt;
        }
        return read_text(sig);
    }

  private:
    static std::string quoted(const std::filesystem::path& p) { return quoted(p.string()); }
    static std::string quoted(const std::string& s) {
        std::string out = "'";
        for (char c : s) {
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return out + "'";
    }
    static bool run(const std::string& command) {
        return std::system((command + " </dev/null >/dev/null 2>&1").c_str()) == 0;
    }

    std::filesystem::path folder_;
    bool ok_ = false;
};

}  // namespace quillo::desktop::updates::testing
