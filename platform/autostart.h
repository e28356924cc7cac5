#pragma once
// Starting the program when the user logs in, in the background (with "--background"). On a
// freedesktop session that is an autostart entry, <config home>/autostart/<name>.desktop, which
// the session reads at login: present means on, absent means off. RecordingAutostart stands in
// for the real switch in tests.
//
// THREADS. Every implementation may be called from any thread. Two calls at once each leave a
// whole entry or none: the entry is written under a private name and renamed into place.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/known_folders.h"

namespace quillo::platform {

inline constexpr std::string_view autostart_entry_name = "app.quillo.desktop.desktop";
inline constexpr std::string_view autostart_argument = "--background";
// The name of the program's icon in the desktop's icon theme, which its entries give.
inline constexpr std::string_view program_icon_name = "app.quillo.desktop";

class Autostart {
  public:
    virtual ~Autostart() = default;
    // Makes the program start at login (true) or no longer (false). Turning off what is off,
    // or on what is on, succeeds.
    [[nodiscard]] virtual std::expected<void, std::string> set_enabled(bool enabled) = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> is_enabled() const = 0;
};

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

// The autostart entry of a freedesktop session.
class XdgAutostart final : public Autostart {
  public:
    // The entry goes into <config_home>/autostart and starts `program`. Without a config home
    // or a program path every call fails with the reason.
    XdgAutostart(std::optional<std::filesystem::path> config_home,
                 std::expected<std::filesystem::path, std::string> program);

    std::expected<void, std::string> set_enabled(bool enabled) override;
    // Whether the entry exists (anything at its name counts).
    std::expected<bool, std::string> is_enabled() const override;

    // <config_home>/autostart/app.quillo.desktop.desktop; none without a config home.
    const std::optional<std::filesystem::path>& entry_path() const { return entry_; }

  private:
    std::expected<void, std::string> enable() const;
    std::expected<void, std::string> disable() const;

    std::optional<std::filesystem::path> entry_;
    std::expected<std::filesystem::path, std::string> program_;
};

// The switch for this user and the running program (its file as the kernel names it).
[[nodiscard]] std::shared_ptr<Autostart> system_autostart(
    const EnvLookup& env = process_environment());

// Remembers every switch and answers as a test scripted it. Starts off.
class RecordingAutostart final : public Autostart {
  public:
    std::expected<void, std::string> set_enabled(bool enabled) override;
    std::expected<bool, std::string> is_enabled() const override;

    // Every later set_enabled fails with `message` and changes nothing (it is recorded all the
    // same); none makes it succeed again.
    void fail(std::optional<std::string> message);
    // The values asked for so far, oldest first, failed ones included.
    std::vector<bool> calls() const;

  private:
    mutable std::mutex mutex_;
    bool enabled_ = false;
    std::vector<bool> calls_;
    std::optional<std::string> failure_;
};

}  // namespace quillo::platform
