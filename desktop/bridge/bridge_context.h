#pragma once
// The shared handles that the bridge server gives every connection, and through it every
// request: the manager, the event callback, and the shell's rules for where new downloads go.
// All members are shared and safe to use from several connection threads at once.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/manager.h"
#include "desktop/bridge/bridge_events.h"

namespace quillo::desktop::bridge {

struct BridgeFolders {
    // The default download folder now (the setting, else the user's Downloads folder), or none;
    // asked anew for every valid request. Not checked for existence.
    std::function<std::optional<std::filesystem::path>()> default_download_dir;
    // The folder for a new file of that name below `base` (a per-type subfolder, made when
    // missing, when sorting by type is on); `base` itself otherwise.
    std::function<std::filesystem::path(const std::filesystem::path& base,
                                        const std::optional<std::string>& name)>
        target_folder_for;
};

struct BridgeContext {
    std::shared_ptr<core::DownloadManager> manager;
    BridgeEventCallback events;
    BridgeFolders folders;
};

}  // namespace quillo::desktop::bridge
