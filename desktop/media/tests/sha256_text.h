#pragma once
// The digest of test bytes as a checksum list writes it.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "engine/sha256.h"

namespace quillo::desktop::media::testing {

inline std::string sha256_hex(std::string_view bytes) {
    engine::Sha256 digest;
    EXPECT_TRUE(digest.update(std::as_bytes(std::span(bytes.data(), bytes.size()))));
    return digest.final_hex().value_or("");
}

}  // namespace quillo::desktop::media::testing
