#pragma once
// Starting the program when the user logs in, in the background (with "--background"). On a
// freedesktop session that is an autostart entry, <config home>/autostart/<name>.desktop, which
// the session reads at login: present means on, absent means off. RecordingAutostart stands in
// for the real switch in tests. The entry's text is autostart_entry_text (desktop_entry.h).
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

class Autostart {
  public:
    virtual ~Autostart() = default;
    // Makes the program start at login (true) or no longer (false). Turning off what is off,
    // or on what is on, succeeds.
    [[nodiscard]] virtual std::expected<void, std::string> set_enabled(bool enabled) = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> is_enabled() const = 0;
};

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
