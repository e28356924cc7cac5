#include "desktop/bridge/registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/process.h"

namespace quillo::desktop::bridge {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> os_failure(int err) {
    return std::unexpected(base::os_error_text(err));
}

// `folder` and every missing parent. New folders are private: the browsers' profile folders
// that they may become hold the user's sign-ins.
std::expected<void, std::string> create_folders(const fs::path& folder) {
    fs::path partial;
    for (const fs::path& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            continue;
        }
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            continue;
        }
        return os_failure(err == EEXIST ? ENOTDIR : err);
    }
    return {};
}

// Creates or truncates the file and writes every byte; no temporary file, no rename.
std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return os_failure(errno);
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            ::close(fd);
            return os_failure(err);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && errno != EINTR) {
        return os_failure(errno);
    }
    return {};
}

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[7];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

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
    if (!base::is_valid_utf8(path)) {
        return std::unexpected(std::string(PATH_NOT_UTF8));
    }
    // Members in bytewise order of their names, two spaces per level, no final line break.
    std::string out = "{\n  \"allowed_origins\": [\n";
    for (std::size_t i = 0; i < std::size(EXTENSION_IDS); ++i) {
        out += "    ";
        append_json_string(out, "chrome-extension://" + std::string(EXTENSION_IDS[i]) + "/");
        out += i + 1 < std::size(EXTENSION_IDS) ? ",\n" : "\n";
    }
    out += "  ],\n  \"description\": ";
    append_json_string(out, MANIFEST_DESCRIPTION);
    out += ",\n  \"name\": ";
    append_json_string(out, HOST_NAME);
    out += ",\n  \"path\": ";
    append_json_string(out, path);
    out += ",\n  \"type\": \"stdio\"\n}";
    return out;
}

std::expected<void, std::string> install_browser_integration(const IntegrationPlaces& places) {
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
    if (!places.config_home) {
        return std::unexpected(std::string(NO_CONFIG_HOME));
    }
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
