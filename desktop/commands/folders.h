#pragma once
// Where a new file goes: the default download folder, the per-type subfolder ("Video",
// "Music", ...) of the file's extension, and the file name a link suggests. Used by the add
// commands, the browser bridge and the command-line links. Nothing here needs a display.
//
// On Linux only "/" separates path parts ("\" is an ordinary name character) and an absolute
// folder is one whose path starts with "/".
//
// Blocking calls from any thread; the settings are read through the manager's store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/manager.h"
#include "desktop/commands/services.h"
#include "net/url.h"

namespace quillo::desktop::commands {

// The category of the extension of the name's last part, after lower-casing ASCII letters:
// "Video", "Music", "Programs", "Compressed", "Documents" or "Pictures", which is also the
// subfolder's name. Only the last extension counts (.tar.gz is "Compressed"); a name whose
// only dot is its first character has none.
[[nodiscard]] std::optional<std::string_view> category_for_file(std::string_view name);

// The last non-empty segment of the link's path exactly as the URL parser writes it (still
// percent-encoded, without query and fragment); none for a link that does not parse, has no
// hierarchical path, or has only empty segments.
[[nodiscard]] std::optional<std::string> file_name_from_url(std::string_view link);
// The same of a parsed link; the view points into `url`.
[[nodiscard]] std::optional<std::string_view> last_path_segment(const net::Url& url);

// The setting "default_dir" when it is stored (used unchanged, not checked, never created);
// otherwise, or when it cannot be read, the user's Downloads folder, made with its missing
// parents when it does not exist (a failure to make it is left to the callers' check); none
// when the system names no such folder.
[[nodiscard]] std::optional<std::filesystem::path> default_download_dir(
    core::DownloadManager& manager, const PathResolver& paths);

struct DownloadFolderCheck {
    // What default_download_dir gives.
    std::optional<std::filesystem::path> folder;
    // None when new downloads can go there (an existing folder, links followed); otherwise why
    // not: the folder and the system's text (of what stands in its place, of its look-up, or of
    // the failed making of the user's Downloads folder).
    std::optional<std::string> problem;
};
[[nodiscard]] DownloadFolderCheck check_default_download_dir(core::DownloadManager& manager,
                                                             const PathResolver& paths);

// `base` itself when the switch sort_by_type is off, when no name is given or when the name
// has no category; otherwise base/<category>, created with its missing parents. When creating
// it fails, `base`.
[[nodiscard]] std::filesystem::path target_folder_for(core::DownloadManager& manager,
                                                      const std::filesystem::path& base,
                                                      const std::optional<std::string>& name);

// An absolute path ("/" first) naming an existing folder, links followed; a path that cannot be
// examined, or that holds a NUL, is none.
[[nodiscard]] bool is_existing_absolute_folder(const std::string& path);

// Whether two folder texts name the same folder written differently: compared part by part,
// so doubled and trailing "/" and "." parts make no difference; every other part must match
// exactly. An absolute path never equals a relative one.
[[nodiscard]] bool same_folder(std::string_view a, std::string_view b);

}  // namespace quillo::desktop::commands
