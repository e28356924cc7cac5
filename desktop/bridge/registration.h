#pragma once
// Registration of quillo-native-host with the Chromium-family browsers, so that the companion
// extension can start it. A browser finds a native-messaging host through a manifest file of
// that name in its per-user NativeMessagingHosts folder; the same manifest is also kept in the
// application data folder, where it is the one the other copies are made from.
//
// Runs once per start on the thread of the set-up, before any bridge task exists; nothing is
// held in memory and nothing is locked.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::desktop::bridge {

inline constexpr std::string_view HOST_NAME = "app.quillo.bridge";
inline constexpr std::string_view HOST_PROGRAM = "quillo-native-host";
inline constexpr std::string_view MANIFEST_FOLDER = "native-messaging";
inline constexpr std::string_view MANIFEST_FILE = "app.quillo.bridge.json";
inline constexpr std::string_view MANIFEST_DESCRIPTION = "Brastow Downloader download manager";
// The companion extension's ids, in the order the manifest lists them.
inline constexpr std::string_view EXTENSION_IDS[] = {"cfdncgchpkehnkbagpiljcljieokkhoa",
                                                     "oipljjbfmpcbhkdkclilckbpadkaiohg"};
// Where each browser looks for hosts, below the user's configuration folder, in the order they
// are written: Google Chrome, Microsoft Edge, Brave, Chromium.
inline constexpr std::string_view BROWSER_HOST_FOLDERS[] = {
    "google-chrome/NativeMessagingHosts", "microsoft-edge/NativeMessagingHosts",
    "BraveSoftware/Brave-Browser/NativeMessagingHosts", "chromium/NativeMessagingHosts"};

inline constexpr std::string_view HOST_MISSING = "the browser bridge program is missing";
inline constexpr std::string_view PATH_NOT_UTF8 = "path contains invalid UTF-8 characters";
inline constexpr std::string_view NO_CONFIG_HOME = "the user's configuration folder is unknown";

// quillo-native-host beside `program` when anything exists there (links followed).
[[nodiscard]] std::optional<std::filesystem::path> native_host_path_beside(
    const std::filesystem::path& program);
// The same beside the running program; none when its own path cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> native_host_path();

// The manifest's exact bytes for a host at `host_path`, or PATH_NOT_UTF8 when the path's bytes
// are not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> manifest_text(
    const std::filesystem::path& host_path);

struct IntegrationPlaces {
    // native_host_path(), or none when the host is missing.
    std::optional<std::filesystem::path> host_program;
    // The shell's resolver of the application data folder: the folder, or its error text.
    std::function<std::expected<std::filesystem::path, std::string>()> app_data_folder;
    // The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
    std::optional<std::filesystem::path> config_home;
};

// Writes the manifest into <data folder>/native-messaging/ and then into each browser's folder
// (creating missing folders, replacing an older manifest whole). Stops at the first failure
// and returns its text; what was written before it stays.
[[nodiscard]] std::expected<void, std::string> install_browser_integration(
    const IntegrationPlaces& places);

}  // namespace quillo::desktop::bridge
