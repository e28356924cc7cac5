#pragma once
// Installing an update package: a tar archive (plain, gzip, xz or zstd) of the whole program
// folder, its names relative to that folder (quillo-desktop, quillo-native-host, extension/...).
//
// Only a per-user installation is replaced: the folder of the running program must hold the
// marker file that `cmake --install` puts there, belong to this user and be writable, and so
// must the folder around it. A program run from its build folder, or from a system-wide
// installation, is left alone with an error that says why.
//
// The archive is unpacked into a fresh staging folder beside the program folder; a write that
// fails (a full disk, a file-size limit) fails the install with the system's text. Nothing of it
// may land outside that folder: absolute names, ".." and special files are refused, nothing is
// written through a link, and every symbolic link must resolve inside the folder. The staged
// files are flushed to disk, then the staging folder and the program folder trade places in
// one atomic exchange, so the program folder is always either the old or the new one whole.
// The old folder stays under the staging name until the new program has shown that it starts:
// then it is removed, or else traded back in the same way. The running program keeps running
// from its open files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quillo::desktop::updates {

// The most that a package of `package_bytes` may unpack to: 8 times its size (an xz package
// of the program folder unpacks to about 4.3 times its size, gzip and zstd to about 3 times),
// and 64 MiB at least. Every entry counts its size in whole 4 KiB blocks, one block at least,
// so a signed package can fill neither the disk nor its table of files.
[[nodiscard]] std::uint64_t max_unpacked_bytes(std::uint64_t package_bytes);

// The file that marks a folder as an installation that updates itself.
inline constexpr std::string_view install_marker = ".quillo-install";

// The program folder of `program` (the installed quillo-desktop) when it is a per-user
// installation that this user can replace; else the text of why not.
[[nodiscard]] std::expected<std::filesystem::path, std::string> updatable_program_folder(
    const std::filesystem::path& program);

// A package swapped in: the program folder now holds it, `previous` the folder it replaced.
struct SwappedIn {
    std::filesystem::path folder;
    std::filesystem::path previous;
    friend bool operator==(const SwappedIn&, const SwappedIn&) = default;
};

// Unpacks `package` and swaps it in for the folder of `program`, which must pass
// updatable_program_folder. On failure the program folder is untouched and no staging folder
// is left behind.
[[nodiscard]] std::expected<SwappedIn, std::string> install_package(
    std::span<const std::uint8_t> package, const std::filesystem::path& program);

// The new program runs: the previous folder goes.
void remove_previous(const SwappedIn& swapped);

// The new program did not start: the previous folder trades places with it again, and the new
// one is removed. The text of why not when the exchange fails (both folders then stay).
[[nodiscard]] std::expected<void, std::string> restore_previous(const SwappedIn& swapped);

}  // namespace quillo::desktop::updates
