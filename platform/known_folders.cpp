/*
 * Finds the user's folders from an environment lookup. home_folder takes an absolute HOME or else
 * the passwd entry, and the data and config homes build on it. user_downloads_folder reads
 * user-dirs.dirs under the config home through parse_user_dir, then falls back to
 * <home>/Downloads. create_user_folder and ensure_app_data_folder make folders and confirm with
 * stat that the result is a directory, so a file standing at the path fails with ENOTDIR.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace quillo::platform {

namespace fs = std::filesystem;

EnvLookup process_environment() {
    // getenv is called on each lookup, not once. A variable that is set but empty comes back as an
    // empty string.
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

namespace {

std::optional<fs::path> absolute_env(const EnvLookup& env, const char* name) {
    auto value = env(name);
    // Unset, empty and relative values all count as none, so HOME="me" falls through to the passwd
    // entry.
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return fs::path(*value);
}

std::optional<fs::path> passwd_home() {
    // sysconf answers -1 when it knows no limit, hence 16384. A buffer that is still too small
    // makes getpwuid_r fail, and the result is none with no retry.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

std::string read_text_or_empty(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<fs::path> home_folder(const EnvLookup& env) {
    if (auto home = absolute_env(env, "HOME")) return home;
    return passwd_home();
}

std::optional<fs::path> xdg_data_home(const EnvLookup& env) {
    if (auto dir = absolute_env(env, "XDG_DATA_HOME")) return dir;
    auto home = home_folder(env);
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

std::optional<fs::path> xdg_config_home(const EnvLookup& env) {
    if (auto dir = absolute_env(env, "XDG_CONFIG_HOME")) return dir;
    auto home = home_folder(env);
    if (!home) return std::nullopt;
    return *home / ".config";
}

std::optional<fs::path> parse_user_dir(std::string_view text, std::string_view key,
                                       const fs::path& home) {
    std::optional<fs::path> result;
    std::size_t line_start = 0;
    // The <= keeps a last line that has no newline. Text ending in a newline yields one extra
    // empty line, which is skipped.
    while (line_start <= text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = text.size();
        std::string_view line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;

        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string_view::npos || line[i] == '#') continue;
        // The key must start at the line's first non-blank character and be followed only by
        // blanks and '=', so XDG_DOWNLOAD_DIRX is skipped.
        if (line.substr(i, key.size()) != key) continue;
        i += key.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] != '=') continue;
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] != '"') continue;
        ++i;

        bool relative = false;
        std::string_view rest = line.substr(i);
        // With home /h, "$HOME/Dl" gives /h/Dl and "$HOME" gives /h itself. "$HOMEX/Dl" is neither
        // home-relative nor absolute, so that line is skipped.
        if (rest.starts_with("$HOME") && (rest.size() == 5 || rest[5] == '/' || rest[5] == '"')) {
            relative = true;
            i += 5;
        } else if (rest.empty() || rest.front() != '/') {
            continue;
        }
        std::string value;
        bool closed = false;
        for (; i < line.size(); ++i) {
            // A backslash takes the next character as it is, so an escaped quote does not close
            // the value. A backslash at the very end of the line is kept.
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        // A line whose value has no closing quote is dropped and leaves any earlier result in
        // place.
        if (!closed) continue;
        if (relative) {
            std::string_view tail = value;
            while (tail.starts_with('/')) tail.remove_prefix(1);
            result = tail.empty() ? home : home / fs::path(tail);
        } else {
            result = fs::path(value);
        }
        // A later line for the same key replaces an earlier one.
    }
    return result;
}

std::optional<fs::path> user_downloads_folder(const EnvLookup& env) {
    auto home = home_folder(env);
    if (!home) return std::nullopt;
    if (auto config = xdg_config_home(env)) {
        std::string text = read_text_or_empty(*config / "user-dirs.dirs");
        if (auto dir = parse_user_dir(text, "XDG_DOWNLOAD_DIR", *home)) return dir;
    }
    return *home / "Downloads";
}

IoResult<void> create_user_folder(const fs::path& folder) {
    struct stat info{};
    // Recurses upward until some folder exists. The root's parent is the root itself, and the
    // first part of a relative path has an empty parent; either ends the walk. A stat failure
    // other than ENOENT, such as EACCES, stops the walk.
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR));
        return {};
    }
    if (errno != ENOENT) return std::unexpected(last_io_error());
    const fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        if (auto made = create_user_folder(parent); !made) return made;
    }
    // EEXIST: made meanwhile by someone else, or a trailing "/" already made it; looked at again.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(last_io_error());
    }
    // Stats again so that a name held by a file, which mkdir also answers with EEXIST, fails with
    // ENOTDIR.
    if (::stat(folder.c_str(), &info) != 0) return std::unexpected(last_io_error());
    if (!S_ISDIR(info.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR));
    return {};
}

IoResult<fs::path> ensure_app_data_folder(const EnvLookup& env, std::string_view identifier) {
    auto base = xdg_data_home(env);
    if (!base) {
        return std::unexpected(
            io_error(IoErrorKind::NotFound, "no home folder for the application data"));
    }
    std::error_code ec;
    // The parents get the default permissions of create_directories, not 0700. ec carries the
    // system's error number.
    fs::create_directories(*base, ec);
    if (ec) return std::unexpected(io_error_from_errno(ec.value()));
    fs::path folder = *base / std::string(identifier);
    // An existing folder keeps whatever mode it has. 0700, less the umask, applies only when the
    // folder is made here.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(last_io_error());
    }
    struct stat info{};
    if (::stat(folder.c_str(), &info) != 0) return std::unexpected(last_io_error());
    if (!S_ISDIR(info.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR));
    return folder;
}

}  // namespace quillo::platform
