#pragma once
// Where the user's own folders are, by the XDG base-directory and user-dirs rules: the data
// and configuration homes, the Downloads folder and the application's private data folder.
// The environment is read through a lookup so that tests give their own; nothing here needs
// GLib or a display.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/io_error.h"

namespace quillo::platform {

// Answers the value of an environment variable, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
EnvLookup process_environment();

// $HOME when it is an absolute path, else the home folder of the passwd entry.
std::optional<std::filesystem::path> home_folder(const EnvLookup& env);
// $XDG_DATA_HOME when absolute (the rules ignore relative values), else <home>/.local/share.
std::optional<std::filesystem::path> xdg_data_home(const EnvLookup& env);
// $XDG_CONFIG_HOME when absolute, else <home>/.config.
std::optional<std::filesystem::path> xdg_config_home(const EnvLookup& env);

// The user's Downloads folder: XDG_DOWNLOAD_DIR of <config home>/user-dirs.dirs ("$HOME/..."
// or an absolute path, in double quotes, backslash escaping), else <home>/Downloads. None only
// when there is no home folder. Checks and creates nothing.
std::optional<std::filesystem::path> user_downloads_folder(const EnvLookup& env);

// Makes the folder with its missing parents, each mkdir-ed mode 0755 (less the umask) as the
// desktop makes the user's own folders; a folder that exists is left as it is. Fails when a
// part of the path is no folder or cannot be made.
IoResult<void> create_user_folder(const std::filesystem::path& folder);

// The value of one key of a user-dirs.dirs text, resolved against `home`; none when the key is
// absent or its value is neither home-relative nor absolute.
std::optional<std::filesystem::path> parse_user_dir(std::string_view dirs_text,
                                                    std::string_view key,
                                                    const std::filesystem::path& home);

// The application's data folder, <data home>/<identifier>, created with its missing parents;
// the folder itself is created private (mode 0700). Fails when there is no data home or the
// path exists and is not a folder.
IoResult<std::filesystem::path> ensure_app_data_folder(const EnvLookup& env,
                                                       std::string_view identifier);

}  // namespace quillo::platform
