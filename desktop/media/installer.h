#pragma once
// Installing the video tools: yt-dlp and FFmpeg fetched from their publishers' latest
// releases, each checked against the SHA-256 list its publisher puts beside it, FFmpeg
// unpacked, and both moved into the tools folder only once both have arrived whole. Every
// installation fetches everything again and replaces both tools; nothing is skipped because a
// tool is present.
//
// The work happens in the tools folder's ".staging" folder (one step folder per download, and
// "ffmpeg" for the unpacked programs). A failed installation leaves it as it is, for a look at
// what arrived, and the next installation deletes it first. Up to the unpacking a failure
// leaves an existing installation exactly as it was.
//
// THREADS. An installation runs on its caller's thread from start to end, holding the install
// lock of Media throughout: a second installation, or the daily self-update of yt-dlp, waits
// for it. The downloads run on threads of their own; progress and the final event are sent
// from the caller's thread.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "desktop/app/events.h"
#include "desktop/media/media.h"
#include "desktop/media/verified_download.h"
#include "desktop/media/video_probe.h"

namespace quillo::desktop::media {

// The release folders the four files come from, each ending in "/". The defaults are the
// publishers' downloads that always point to their newest release; tests serve their own.
struct ToolReleases {
    std::string yt_dlp_folder = "https://github.com/yt-dlp/yt-dlp/releases/latest/download/";
    std::string ffmpeg_folder = "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/";
};

// The files of the two release folders: each publisher's checksum list and the standalone
// x86-64 Linux build it lists (yt-dlp without a Python of its own to find; FFmpeg static,
// LGPL).
inline constexpr std::string_view yt_dlp_checksums_file = "SHA2-256SUMS";
inline constexpr std::string_view yt_dlp_release_file = "yt-dlp_linux";
inline constexpr std::string_view ffmpeg_checksums_file = "checksums.sha256";
inline constexpr std::string_view ffmpeg_release_file = "ffmpeg-master-latest-linux64-lgpl.tar.xz";

inline constexpr std::string_view media_install_event = "media_install_progress";

// The whole installation. Samples of the two tool downloads go to `on_progress` while they
// run (stages "yt-dlp" and "ffmpeg"), then exactly one final record: "done", or "error" with
// the failure text, both with received 0 and no total; it is sent before the install lock is
// released. `stop` ends the wait for the lock and a running download (a quitting program).
[[nodiscard]] std::expected<void, std::string> install_video_tools(
    Media& media, const ProgressCallback& on_progress, const ToolReleases& releases = {},
    std::stop_token stop = {});

// The page command: install_video_tools with every record sent to the page as
// media_install_progress; a failure answers code "install_failed" with the failure text.
[[nodiscard]] std::expected<void, MediaError> media_install(Media& media, EventSink& events,
                                                            const ToolReleases& releases = {},
                                                            std::stop_token stop = {});

}  // namespace quillo::desktop::media
