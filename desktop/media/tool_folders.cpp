/*
 * Wraps the filesystem steps of a tool installation so that each one reports failure as the
 * system's text for its error number, not as an exception. remove_tree is the exception: it drops
 * any error.
 */
#include "desktop/media/tool_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/os_error.h"

namespace quillo::desktop::media::detail {

namespace fs = std::filesystem;

std::expected<void, std::string> make_folders(const fs::path& folder) {
    std::error_code ec;
    // The error_code overload reports failure in `ec` instead of throwing, and succeeds quietly
    // when the folder already exists.
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(base::os_error_text(ec.value()));
    }
    return {};
}

void remove_tree(const fs::path& path) noexcept {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::expected<void, std::string> move_path(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(base::os_error_text(errno));
    }
    return {};
}

std::expected<void, std::string> make_program(const fs::path& file) {
    // 0755 is set outright rather than added to the file's current bits, so the result is the same
    // whatever mode the download left.
    if (::chmod(file.c_str(), 0755) != 0) {
        return std::unexpected(base::os_error_text(errno));
    }
    return {};
}

}  // namespace quillo::desktop::media::detail
