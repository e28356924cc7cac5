#pragma once
// The program's desktop entries: the key files through which a freedesktop session lists the
// program in its application menu and starts it at login (the switch that puts that entry in
// place is autostart.h), and the name of the program's icon in the desktop's icon theme, which
// they give.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillo::platform {

// The name of the program's icon in the desktop's icon theme, which its entries give.
inline constexpr std::string_view program_icon_name = "app.quillo.desktop";
inline constexpr std::string_view autostart_argument = "--background";

// One argument of an Exec key as the desktop-entry rules write it: in double quotes, with `"`,
// "`", "$" and "\" escaped inside them, "%" doubled so that it is no field code, and then the
// string escapes of the key file (backslash, newline, tab, carriage return).
[[nodiscard]] std::string quote_exec_argument(std::string_view argument);

// The whole entry that starts `program` with "--background". The program must be an absolute
// path that is UTF-8 text (a key file holds nothing else); otherwise the error says why.
[[nodiscard]] std::expected<std::string, std::string> autostart_entry_text(
    const std::filesystem::path& program);

// The program's entry in the desktop's application menu (installed as
// share/applications/app.quillo.desktop.desktop): starts `program` with the links it is given,
// and ties the program's windows to the entry (their window class is the program's name), so
// that the desktop shows them under the entry's icon and the user can pin it. The program
// path follows the rules of autostart_entry_text.
[[nodiscard]] std::expected<std::string, std::string> menu_entry_text(
    const std::filesystem::path& program);

}  // namespace quillo::platform
