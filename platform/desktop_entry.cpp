#include "platform/desktop_entry.h"

#include "base/utf8.h"

namespace quillo::platform {

namespace fs = std::filesystem;

std::string quote_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
        if (c == '%') {
            quoted += '%';
        }
    }
    quoted += '"';

    // The key file's own escapes come on top: its reader undoes them before the quoting is
    // read, which is why a backslash inside the quotes ends up written four times.
    std::string escaped;
    escaped.reserve(quoted.size());
    for (const char c : quoted) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

namespace {

// An entry of the program: its name and icon, `program` started with `arguments` (written as
// the Exec key takes them), then `more` keys.
std::expected<std::string, std::string> program_entry_text(const fs::path& program,
                                                           std::string_view arguments,
                                                           std::string_view more) {
    if (!program.is_absolute()) {
        return std::unexpected("the program path " + program.string() + " is not absolute");
    }
    if (!base::is_valid_utf8(program.native())) {
        return std::unexpected("the program path " + base::utf8_lossy(program.native()) +
                               " is not UTF-8 text, which a desktop entry cannot hold");
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Brastow Downloader\n"
           "Icon=" +
           std::string(program_icon_name) + "\nExec=" + quote_exec_argument(program.native()) +
           " " + std::string(arguments) + "\n" + std::string(more);
}

}  // namespace

std::expected<std::string, std::string> autostart_entry_text(const fs::path& program) {
    return program_entry_text(program, autostart_argument, "");
}

std::expected<std::string, std::string> menu_entry_text(const fs::path& program) {
    return program_entry_text(program, "%U",
                              "Comment=Brastow Downloader download manager\n"
                              "Terminal=false\n"
                              "Categories=Network;FileTransfer;\n"
                              "StartupWMClass=" +
                                  program.filename().string() + "\n");
}

}  // namespace quillo::platform
