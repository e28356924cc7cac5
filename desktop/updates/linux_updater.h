#pragma once
// The application updater of this program on Linux.
//
// check: an HTTPS GET of the feed's manifest (redirects only ever to https), its version
// compared with the running program's as semantic versions, the package address and signature
// of this platform taken from it. download: the package into memory, refused as soon as it
// turns out larger than the limit, then its minisign signature checked against the configured
// public key before anyone else sees a byte, and the version that its signature names held to
// the offered one (feed.h). install: the package unpacked and swapped in for the program folder
// (package_install.h). restart: the installed program started in this process's place
// (restart.h); the previous program folder is removed once it runs, or swapped back when it did
// not start.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "desktop/updates/restart.h"
#include "desktop/updates/updater.h"

namespace quillo::desktop::updates {

inline constexpr std::string_view linux_platform_key = "linux-x86_64";
inline constexpr std::uint64_t default_max_package_bytes = 256ull << 20;
inline constexpr std::uint64_t max_manifest_bytes = 1ull << 20;
// A manifest of at most 1 MiB, and a package of at most 256 MiB over a slow line.
inline constexpr std::chrono::minutes default_manifest_deadline{2};
inline constexpr std::chrono::minutes default_package_deadline{30};

struct LinuxUpdaterConfig {
    // The https address of the feed's latest.json.
    std::string endpoint;
    // The minisign public key: the Base64 of its key file (or the file, or its key line).
    std::string public_key;
    // The running program's version; empty: the version this program was built as.
    std::string current_version;
    std::string platform = std::string(linux_platform_key);
    std::uint64_t max_package_bytes = default_max_package_bytes;
    // The installed quillo-desktop; none: the running program's own file.
    std::optional<std::filesystem::path> program;
    // What the restarted program gets after its own path.
    std::vector<std::string> restart_arguments;
    // How long the restarted program may take to report that it started.
    std::chrono::milliseconds successor_budget = updates::successor_budget;
    // How long the manifest and the package may each take as a whole, however steadily their
    // bytes come: a feed that sends a byte a minute must not hold the one update check.
    std::chrono::milliseconds manifest_deadline = default_manifest_deadline;
    std::chrono::milliseconds package_deadline = default_package_deadline;
    // Trusted besides the system's certificate authorities (tests only).
    std::optional<std::filesystem::path> extra_ca_file;
    // Steady time of the HTTP client's timeouts and of the restart's wait; none: the system
    // clock.
    const base::Clock* clock = nullptr;
};

// Fails with a text when the configuration is unusable (no https feed address, no valid key).
[[nodiscard]] std::expected<std::unique_ptr<Updater>, std::string> create_linux_updater(
    const LinuxUpdaterConfig& config);

// A factory that makes a fresh updater from `config` for every check.
UpdaterFactory linux_updater_factory(LinuxUpdaterConfig config);

}  // namespace quillo::desktop::updates
