#pragma once
// The program's icon, drawn once as SVG and rendered by the build into PNG files in the icon
// theme's layout, icons/hicolor/<n>x<n>/apps/app.quillo.desktop.png, beside every built program;
// the installation puts the same folder into the program folder (and into the user's icon
// theme, for the menu entry). Every window shows these files, and the tray names the largest.

#include <array>
#include <expected>
#include <filesystem>
#include <string>

#include "desktop/gui/gui.h"

namespace quillo::desktop::shell {

// The sizes rendered, smallest first.
inline constexpr std::array<int, 3> program_icon_sizes = {32, 128, 256};
// The icon theme's generic icon that the tray shows when the program's own file is missing.
inline constexpr std::string_view fallback_tray_icon = "folder-download";

// <resource folder>/icons/hicolor/<size>x<size>/apps/app.quillo.desktop.png
[[nodiscard]] std::filesystem::path program_icon_file(const std::filesystem::path& resource_folder,
                                                      int size);

// Main thread: every window's icon, from every size. The reason when a file cannot be read or
// the window layer takes it for no image; the windows then keep the system's icon.
[[nodiscard]] std::expected<void, std::string> set_program_icon(
    gui::Gui& gui, const std::filesystem::path& resource_folder);

// The tray's icon: the path of the largest file when it is there, else the fallback's name.
[[nodiscard]] std::string tray_icon(const std::filesystem::path& resource_folder);

}  // namespace quillo::desktop::shell
