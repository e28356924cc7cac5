#pragma once
// The store that the real program's own start will open, written before it runs.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/manager.h"
#include "core/settings.h"

namespace quillo::desktop::shell::testing {

// A manager over the store at `database` with the system's clock and files.
inline std::expected<std::shared_ptr<core::DownloadManager>, core::ManagerError> open_store(
    const std::filesystem::path& database) {
    core::ManagerEnvironment env;
    return core::open_manager(database, core::ManagerConfig{}, env);
}

// A fresh data folder whose store holds the shell settings given, with automatic update checks
// off (they would look for the maker's feed on the internet).
inline std::expected<void, std::string> write_fresh_store(
    const std::filesystem::path& data_folder,
    const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    std::error_code ec;
    std::filesystem::remove_all(data_folder, ec);
    std::filesystem::create_directories(data_folder, ec);
    if (ec) {
        return std::unexpected("cannot make " + data_folder.string() + ": " + ec.message());
    }
    auto manager = open_store(data_folder / "quillo.db");
    if (!manager) {
        return std::unexpected("cannot open the store in " + data_folder.string());
    }
    std::vector<std::pair<std::string, std::string>> all = {{"auto_update", "0"}};
    all.insert(all.end(), settings.begin(), settings.end());
    for (const auto& [key, value] : all) {
        if (!core::set_app_setting(**manager, key, value)) {
            return std::unexpected("cannot store " + key);
        }
    }
    return {};
}

}  // namespace quillo::desktop::shell::testing
