/*
 * Writes the browsers' native-messaging manifest for the host program and finds that program
 * beside the running one. install_browser_integration is the one entry point. It builds the
 * manifest text once with manifest_text, then for each target calls create_folders and
 * write_whole_file in turn: first the application data folder, then each browser folder below the
 * configuration home. Every failure becomes an error text, built from errno by os_failure, and the
 * first one ends the run.
 */
#include "desktop/bridge/registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/utf8.h"
#include "desktop/app/json.h"
#include "platform/process.h"

namespace quillo::desktop::bridge {

namespace fs = std::filesystem;

namespace {

// Turns an errno value into the error branch carrying the system's text for it, the one form every
// failure in this file returns.
std::unexpected<std::string> os_failure(int err) {
    return std::unexpected(base::os_error_text(err));
}

// `folder` and every missing parent. New folders are private: the browsers' profile folders
// that they may become hold the user's sign-ins.
std::expected<void, std::string> create_folders(const fs::path& folder) {
    // Builds the path one component at a time: for "/a/b" it tries "/", "/a", then "/a/b". An
    // existing folder fails with EEXIST and is passed over, so a second run succeeds as well.
    fs::path partial;
    for (const fs::path& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            continue;
        }
        const int err = errno;
        struct stat st {};
        // EEXIST alone does not prove a folder, since a plain file of that name gives it too. stat
        // must show a directory; otherwise the error is reported as ENOTDIR.
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            continue;
        }
        return os_failure(err == EEXIST ? ENOTDIR : err);
    }
    return {};
}

// Creates or truncates the file and writes every byte; no temporary file, no rename.
std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view bytes) {
    // O_TRUNC keeps a shorter new manifest from leaving a tail of the old one. O_CLOEXEC keeps the
    // descriptor out of programs started later, and 0644 is still reduced by the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return os_failure(errno);
    }
    // write may take fewer bytes than asked, so the loop drops what was written and writes the
    // rest. A call interrupted by a signal is simply made again.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // errno is saved first because close may overwrite it.
            const int err = errno;
            ::close(fd);
            return os_failure(err);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // A close interrupted by a signal is not counted as a failure.
    if (::close(fd) != 0 && errno != EINTR) {
        return os_failure(errno);
    }
    return {};
}

}  // namespace

// stat only proves that something exists there, following links. The returned path is the one
// built beside the program, not the link's target.
std::optional<fs::path> native_host_path_beside(const fs::path& program) {
    fs::path host = program.parent_path() / std::string(HOST_PROGRAM);
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return host;
}

std::optional<fs::path> native_host_path() {
    const auto own = platform::current_program_path();
    if (!own) {
        return std::nullopt;
    }
    return native_host_path_beside(*own);
}

std::expected<std::string, std::string> manifest_text(const fs::path& host_path) {
    const std::string& path = host_path.native();
    // JSON text is UTF-8, so a path whose raw bytes are not UTF-8 is refused rather than written
    // with its bytes replaced.
    if (!base::is_valid_utf8(path)) {
        return std::unexpected(std::string(PATH_NOT_UTF8));
    }
    // Members in bytewise order of their names; the pretty form of two spaces per level, with
    // non-ASCII text written as it is and no final line break, is the manifest's own layout.
    Json origins = Json::array();
    for (const std::string_view id : EXTENSION_IDS) {
        origins.push_back("chrome-extension://" + std::string(id) + "/");
    }
    Json manifest = Json::object();
    manifest["allowed_origins"] = std::move(origins);
    manifest["description"] = MANIFEST_DESCRIPTION;
    manifest["name"] = HOST_NAME;
    manifest["path"] = path;
    manifest["type"] = "stdio";
    return manifest.dump(2);
}

std::expected<void, std::string> install_browser_integration(const IntegrationPlaces& places) {
    // Checked first, so nothing is written when the host is missing.
    if (!places.host_program) {
        return std::unexpected(std::string(HOST_MISSING));
    }
    auto data = places.app_data_folder();
    if (!data) {
        return std::unexpected(data.error());
    }
    const fs::path folder = *data / std::string(MANIFEST_FOLDER);
    if (auto made = create_folders(folder); !made) {
        return made;
    }
    const auto manifest = manifest_text(*places.host_program);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    if (auto written = write_whole_file(folder / std::string(MANIFEST_FILE), *manifest); !written) {
        return written;
    }
    // Checked only after the data-folder copy is written, so that copy stays in place when this
    // error is returned.
    if (!places.config_home) {
        return std::unexpected(std::string(NO_CONFIG_HOME));
    }
    // A failure at one browser's folder ends the loop: folders earlier in the list keep their new
    // manifest, and later ones get none.
    for (const std::string_view browser : BROWSER_HOST_FOLDERS) {
        const fs::path hosts = *places.config_home / std::string(browser);
        if (auto made = create_folders(hosts); !made) {
            return made;
        }
        if (auto written = write_whole_file(hosts / std::string(MANIFEST_FILE), *manifest);
            !written) {
            return written;
        }
    }
    return {};
}

}  // namespace quillo::desktop::bridge
