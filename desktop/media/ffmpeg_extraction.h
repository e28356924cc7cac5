#pragma once
// Unpacking the FFmpeg package (a tar.xz of a static build): only the programs of a folder
// named "bin" are taken, flat, into one output folder, and "ffmpeg" must be among them.
//
// Nothing of the archive decides where a file lands beyond its own file name: entries with an
// absolute name or a ".." part are refused (skipped), and links (symbolic or hard) are never
// created or followed, so a hostile package cannot write outside the output folder or make
// an installed name point elsewhere. The player "ffplay" is left out: nothing here needs a
// window.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::desktop::media {

inline constexpr std::string_view ffmpeg_missing_message =
    "the FFmpeg package did not contain ffmpeg";

// The file name an entry is taken under, or none: the name must be relative, free of ".."
// parts ("/" and "\" both separate parts, "." and empty parts are dropped), its folder must be
// exactly "bin" and its file name other than "ffplay".
[[nodiscard]] std::optional<std::string> ffmpeg_entry_name(std::string_view entry_name);

// Copies every regular file that ffmpeg_entry_name takes into `output` (created with its
// parents) as an rwxr-xr-x file of that name; a later entry of the same name replaces an
// earlier one. Fails with the system's text when the package cannot be opened or the output
// written, the archive reader's text for a damaged or truncated package (what was written so
// far stays), and ffmpeg_missing_message when no regular file "ffmpeg" arrived.
[[nodiscard]] std::expected<void, std::string> extract_ffmpeg(const std::filesystem::path& package,
                                                              const std::filesystem::path& output);

}  // namespace quillo::desktop::media
