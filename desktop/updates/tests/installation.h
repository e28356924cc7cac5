#pragma once
// A per-user installation of the old program in a test's sandbox, laid out as cmake --install
// lays it out: <root>/lib/brastow-downloader with quillo-desktop, quillo-native-host, the
// extension folder and the installation marker.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "desktop/updates/package_install.h"
#include "desktop/updates/tests/minisign_tool.h"

namespace quillo::desktop::updates::testing {

class Installation {
  public:
    explicit Installation(const std::filesystem::path& root, bool marker = true)
        : folder_(root / "lib" / "brastow-downloader") {
        std::filesystem::create_directories(folder_ / "extension");
        write("quillo-desktop", "old desktop");
        write("quillo-native-host", "old host");
        write("extension/manifest.json", "{\"old\": true}");
        write("old-only.txt", "gone after an update");
        std::filesystem::permissions(program(), std::filesystem::perms(0755));
        if (marker) {
            write(std::string(install_marker), "marker");
        }
    }

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path program() const { return folder_ / "quillo-desktop"; }
    std::string read(const std::string& name) const { return read_text(folder_ / name); }

    ino_t inode() const {
        struct stat st {};
        ::stat(folder_.c_str(), &st);
        return st.st_ino;
    }
    // The names beside the program folder (a staging folder left behind would show here).
    std::set<std::string> siblings() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder_.parent_path())) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

  private:
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(folder_ / name, std::ios::binary) << text;
    }
    std::filesystem::path folder_;
};

}  // namespace quillo::desktop::updates::testing
