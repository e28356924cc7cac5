/*
 * Decides where new files are saved. category_for_file maps a name's last extension through a
 * fixed table of six categories, and target_folder_for turns that category into a created
 * subfolder when the sort_by_type flag is on. default_download_dir and check_default_download_dir
 * both go through find_default_download_dir, so they see the same stored setting or freshly made
 * Downloads folder; the check then stats the folder to explain any problem. same_folder and
 * is_existing_absolute_folder judge path texts by "/"-separated rules.
 */
#include "desktop/commands/folders.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "core/settings.h"
#include "desktop/app/app_settings.h"
#include "net/url.h"
#include "platform/io_error.h"
#include "platform/known_folders.h"

namespace quillo::desktop::commands {

namespace {

// One subfolder name and the lowercase extensions that lead to it.
struct Category {
    std::string_view name;
    std::initializer_list<std::string_view> extensions;
};

const std::array<Category, 6>& categories() {
    // Built once on first use; no extension appears in two categories, so the search order never
    // changes a result.
    static const std::array<Category, 6> table = {{
        {"Video", {"mp4", "mkv", "avi", "mov", "wmv", "flv", "m4v", "mpg", "3gp", "ts", "webm",
                   "mpeg"}},
        {"Music", {"mp3", "m4a", "aac", "wav", "ogg", "wma", "flac", "opus"}},
        {"Programs", {"exe", "msi", "apk", "bat", "cmd", "msix", "appx"}},
        {"Compressed", {"zip", "rar", "7z", "tar", "gz", "bz2", "xz", "iso", "img", "cab"}},
        {"Documents", {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "csv", "odt",
                       "epub"}},
        {"Pictures", {"jpg", "jpeg", "png", "gif", "bmp", "svg", "webp", "heic", "tif", "tiff"}},
    }};
    return table;
}


// The non-empty parts other than ".", and whether the path starts with "/".
std::pair<bool, std::vector<std::string_view>> folder_parts(std::string_view path) {
    std::vector<std::string_view> parts;
    const bool absolute = path.starts_with('/');
    std::size_t at = 0;
    // The <= lets the text after the last slash be read as a part. For "/a//b/" the parts are "a"
    // and "b", the empty ones are dropped, and `at` then passes the size and ends the loop.
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(at, end - at);
        // ".." is kept as a part, so "/a/b/.." and "/a" compare as different.
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    return {absolute, std::move(parts)};
}

}  // namespace

std::optional<std::string_view> category_for_file(std::string_view name) {
    // Only the text after the last slash is examined, so "dir.v2/file" has no extension.
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    const auto dot = name.rfind('.');
    // No dot, a leading dot (".bashrc") or a trailing dot ("a.") gives no category.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return std::nullopt;
    }
    const std::string extension = base::to_ascii_lower(name.substr(dot + 1));
    for (const Category& category : categories()) {
        for (std::string_view known : category.extensions) {
            if (known == extension) {
                return category.name;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> last_path_segment(const net::Url& url) {
    // A link without an authority has no hierarchical path to take a file name from.
    if (!url.has_authority()) {
        return std::nullopt;
    }
    std::string_view path = url.path();
    // Empty segments are stepped over from the end: "/a/b//" yields "b", while "/" or an empty
    // path gives none.
    while (!path.empty()) {
        const auto slash = path.rfind('/');
        const std::string_view segment =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!segment.empty()) {
            return segment;
        }
        path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    }
    return std::nullopt;
}

std::optional<std::string> file_name_from_url(std::string_view link) {
    const auto url = net::Url::parse(link);
    if (!url) {
        return std::nullopt;
    }
    if (auto segment = last_path_segment(*url)) {
        return std::string(*segment);
    }
    return std::nullopt;
}

namespace {

struct DefaultFolder {
    std::optional<std::filesystem::path> folder;
    // Why the user's Downloads folder could not be made, when it could not.
    std::optional<platform::IoError> not_made;
};

DefaultFolder find_default_download_dir(core::DownloadManager& manager, const PathResolver& paths) {
    // A failed read and a missing stored value both fall through to the system's Downloads folder.
    if (auto stored = core::get_app_setting(manager, setting_default_dir); stored && *stored) {
        // A stored folder wins and is returned as it is, neither checked nor created; only the
        // fallback folder is made.
        return {std::filesystem::path(**stored), std::nullopt};
    }
    DefaultFolder found{paths.downloads_folder(), std::nullopt};
    if (found.folder) {
        // A new account may have no Downloads folder yet; it is made as the desktop and the
        // browsers make it. Failing that, the callers' own check of the folder answers.
        if (auto made = platform::create_user_folder(*found.folder); !made) {
            // The error is kept so check_default_download_dir can report why; the folder is still
            // returned.
            found.not_made = made.error();
        }
    }
    return found;
}

}  // namespace

std::optional<std::filesystem::path> default_download_dir(core::DownloadManager& manager,
                                                          const PathResolver& paths) {
    return find_default_download_dir(manager, paths).folder;
}

DownloadFolderCheck check_default_download_dir(core::DownloadManager& manager,
                                               const PathResolver& paths) {
    const DefaultFolder found = find_default_download_dir(manager, paths);
    DownloadFolderCheck check{found.folder, std::nullopt};
    if (!found.folder) {
        check.problem = "no download folder is set, and the system names no Downloads folder";
        return check;
    }
    const std::string named = found.folder->string();
    struct stat info{};
    // The making failure is reported first, since a stat afterwards would only show the folder as
    // absent.
    if (found.not_made) {
        check.problem = "cannot make the download folder " + named + ": " +
                        platform::to_string(*found.not_made);
    } else if (::stat(found.folder->c_str(), &info) != 0) {
        check.problem = "cannot use the download folder " + named + ": " +
                        platform::to_string(platform::last_io_error());
    } else if (!S_ISDIR(info.st_mode)) {
        // Something other than a folder stands there; it is reported with the system's
        // not-a-directory text.
        check.problem = "cannot use the download folder " + named + ": " +
                        platform::to_string(platform::io_error_from_errno(ENOTDIR));
    }
    return check;
}

std::filesystem::path target_folder_for(core::DownloadManager& manager,
                                        const std::filesystem::path& base,
                                        const std::optional<std::string>& name) {
    // With the flag off or no name, the base folder is used as it is and nothing is created.
    if (!read_app_flag(manager, app_flags::sort_by_type) || !name) {
        return base;
    }
    const auto category = category_for_file(*name);
    if (!category) {
        return base;
    }
    std::filesystem::path folder = base / std::string(*category);
    std::error_code error;
    // An existing folder is no error here, so later adds of the same type reuse it.
    std::filesystem::create_directories(folder, error);
    // Failing to make the subfolder falls back to the base instead of failing the add.
    if (error) {
        return base;
    }
    return folder;
}

bool is_existing_absolute_folder(const std::string& path) {
    // The system sees a path only up to its first NUL, which would name another folder.
    if (!path.starts_with('/') || path.find('\0') != std::string::npos) {
        return false;
    }
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool same_folder(std::string_view a, std::string_view b) {
    // The pairs compare both the absolute flag and every part, so "a/b" never equals "/a/b".
    return folder_parts(a) == folder_parts(b);
}

}  // namespace quillo::desktop::commands
