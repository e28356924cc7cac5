#pragma once
// The finished file's mark of the web: its origin link, where the file system keeps extended
// attributes (some test folders' file systems do not, and then nothing can be checked).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/finish.h"
#include "platform/file.h"

namespace quillo::test {

inline void expect_origin_url(const std::filesystem::path& file, const std::string& url) {
    auto origin = platform::system_file_system().get_xattr(file, std::string(engine::origin_url_attribute));
    if (origin || origin.error().kind != platform::IoErrorKind::Unsupported) {
        ASSERT_TRUE(origin) << file;
        EXPECT_EQ(*origin, url) << file;
    }
}

}  // namespace quillo::test
