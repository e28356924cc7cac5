#pragma once
// Internal to desktop/media: the folder and file steps of installing the tools, each failing
// with the system's error text ("<message> (os error N)").

#include <expected>
#include <filesystem>
#include <string>

namespace quillo::desktop::media::detail {

// Creates the folder and every missing parent.
[[nodiscard]] std::expected<void, std::string> make_folders(const std::filesystem::path& folder);

// Deletes the path with everything inside it, links not followed; any failure is ignored.
void remove_tree(const std::filesystem::path& path) noexcept;

// Renames `from` to `to`, replacing a file there (not a folder that holds anything).
[[nodiscard]] std::expected<void, std::string> move_path(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);

// rwxr-xr-x: installed programs run for their owner and may be read by anyone.
[[nodiscard]] std::expected<void, std::string> make_program(const std::filesystem::path& file);

}  // namespace quillo::desktop::media::detail
