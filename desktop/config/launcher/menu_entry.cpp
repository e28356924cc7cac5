// Writes the program's entry for the desktop's application menu, at installation, for the
// program at its installed place:
//   quillo_menu_entry <installed quillo-desktop> <entry file>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/desktop_entry.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <installed program> <entry file>\n", argv[0]);
        return 2;
    }
    auto text = quillo::platform::menu_entry_text(argv[1]);
    if (!text) {
        std::fprintf(stderr, "%s: %s\n", argv[0], text.error().c_str());
        return 1;
    }
    const std::filesystem::path entry = argv[2];
    std::error_code error;
    std::filesystem::create_directories(entry.parent_path(), error);
    std::ofstream out(entry, std::ios::binary | std::ios::trunc);
    out << *text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], entry.c_str());
        return 1;
    }
    return 0;
}
