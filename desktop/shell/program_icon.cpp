/*
 * Finds the program's PNG icon files under a resource folder and hands them to the window layer
 * and the tray. program_icon_file builds each size's path; set_program_icon reads every size,
 * smallest first, and stops at the first one it cannot use; tray_icon checks only the largest file
 * and otherwise falls back to a theme icon name.
 */
#include "desktop/shell/program_icon.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/desktop_entry.h"

namespace quillo::desktop::shell {

namespace fs = std::filesystem;

fs::path program_icon_file(const fs::path& resource_folder, int size) {
    // For size 128 the folder name is "128x128".
    const std::string square = std::to_string(size) + "x" + std::to_string(size);
    return resource_folder / "icons" / "hicolor" / square / "apps" /
           (std::string(platform::program_icon_name) + ".png");
}

std::expected<void, std::string> set_program_icon(gui::Gui& gui, const fs::path& resource_folder) {
    std::vector<std::vector<std::uint8_t>> images;
    for (const int size : program_icon_sizes) {
        const fs::path file = program_icon_file(resource_folder, size);
        std::ifstream in(file, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        // A file that cannot be opened, or an empty one, ends the whole call, so the window layer
        // gets either every size or none.
        if (!in || bytes.empty()) {
            return std::unexpected("cannot read " + file.string());
        }
        images.push_back(std::move(bytes));
    }
    if (auto set = gui.set_default_icon(images); !set) {
        return std::unexpected(std::string(gui::gui_error_text(set.error())));
    }
    return {};
}

std::string tray_icon(const fs::path& resource_folder) {
    const fs::path largest = program_icon_file(resource_folder, program_icon_sizes.back());
    std::error_code error;
    // The error_code overload keeps a file-system error from throwing; such an error counts as no
    // file, and the tray then gets the fallback name.
    if (fs::is_regular_file(largest, error)) {
        return largest.string();
    }
    return std::string(fallback_tray_icon);
}

}  // namespace quillo::desktop::shell
