/*
 * Runs the whole installation under the install lock. The staging folder is cleared and recreated.
 * A fresh engine then fetches each tool's checksum list and the file it lists into step folders of
 * their own. Next the FFmpeg package is unpacked inside staging and yt-dlp is made runnable. Only
 * after that is the tools folder touched: the old ffmpeg folder is deleted, the new one and yt-dlp
 * are moved in, and staging is removed. Whatever the outcome, including a canceled wait for the
 * lock or an exception, exactly one final record goes to on_progress.
 */
#include "desktop/media/installer.h"

#include <memory>
#include <optional>

#include "desktop/media/checksums.h"
#include "desktop/media/ffmpeg_extraction.h"
#include "desktop/media/tool_folders.h"
#include "engine/config.h"

namespace quillo::desktop::media {

namespace fs = std::filesystem;

namespace {

using Step = std::expected<void, std::string>;

// One tool of a release folder: its publisher's checksum list, then the file it lists.
struct ToolFiles {
    // File names inside the release folder: the checksum list, and the file whose line in that
    // list is checked.
    std::string_view checksums;
    std::string_view release;
    // Step folders in the staging folder.
    std::string_view checksums_step;
    std::string_view release_step;
    // Stage name under which this download's progress samples are reported.
    std::string_view stage;
    // When the list has no line for the file.
    std::string_view not_listed;
};

constexpr ToolFiles yt_dlp_files{yt_dlp_checksums_file,
                                 yt_dlp_release_file,
                                 "sums1",
                                 "ytdlp",
                                 "yt-dlp",
                                 "yt-dlp checksum list is missing yt-dlp"};
constexpr ToolFiles ffmpeg_files{ffmpeg_checksums_file,
                                 ffmpeg_release_file,
                                 "sums2",
                                 "ff",
                                 "ffmpeg",
                                 "FFmpeg checksum list is missing the Linux build"};

// The tool's file, checked against its line in the list.
std::expected<fs::path, std::string> fetch_tool(const InstallEngine& install,
                                                const std::string& folder, const ToolFiles& tool,
                                                const fs::path& staging,
                                                const ProgressCallback& on_progress) {
    // The address is the release folder followed by the file name, which relies on the folder
    // ending in "/". For example, yt_dlp_folder followed by "SHA2-256SUMS".
    auto list = fetch_checksum_list(install, folder + std::string(tool.checksums),
                                    staging / tool.checksums_step);
    if (!list) {
        return std::unexpected(list.error());
    }
    // A list without a line for the release file ends the step with the tool's own message, before
    // anything of the file is downloaded.
    const auto digest = find_checksum(*list, tool.release);
    if (!digest) {
        return std::unexpected(std::string(tool.not_listed));
    }
    return download_verified_tool(install, folder + std::string(tool.release),
                                  staging / tool.release_step, *digest, tool.stage, on_progress);
}

// Everything after the install lock is taken. The engine lives only while the downloads run.
Step install_holding_lock(const Media& media, const ProgressCallback& on_progress,
                          const ToolReleases& releases, std::stop_token stop) {
    if (!media.tools_folder()) {
        return std::unexpected(
            std::string("the video tools have no folder: the application's data folder is "
                        "unknown"));
    }
    const fs::path tools = *media.tools_folder();
    const fs::path staging = tools / ".staging";
    // Clears whatever a failed earlier installation left behind before anything new is written.
    detail::remove_tree(staging);
    if (auto made = detail::make_folders(staging); !made) {
        return made;
    }
    // The values the manager's engine runs with; the connections are the installation's own.
    auto built = engine::create_engine(engine::EngineConfig{});
    if (!built) {
        return std::unexpected(engine::format_download_error(built.error()));
    }
    // The stop token passed here lets a stop end a running download.
    InstallEngine install{std::make_shared<const engine::Engine>(std::move(*built)), &media.clock(),
                          stop};

    // yt-dlp comes first; if it fails, the FFmpeg package is never downloaded.
    auto yt_dlp = fetch_tool(install, releases.yt_dlp_folder, yt_dlp_files, staging, on_progress);
    if (!yt_dlp) {
        return std::unexpected(yt_dlp.error());
    }
    auto package = fetch_tool(install, releases.ffmpeg_folder, ffmpeg_files, staging, on_progress);
    if (!package) {
        return std::unexpected(package.error());
    }
    install.engine.reset();
    if (auto unpacked = extract_ffmpeg(*package, staging / "ffmpeg"); !unpacked) {
        return unpacked;
    }
    if (auto runnable = detail::make_program(*yt_dlp); !runnable) {
        return runnable;
    }

    // Only now does the tools folder change.
    if (auto made = detail::make_folders(tools); !made) {
        return made;
    }
    // From here the old FFmpeg folder is gone; if the move below fails, tools_installed answers
    // false until an installation succeeds.
    detail::remove_tree(tools / "ffmpeg");
    if (auto moved = detail::move_path(staging / "ffmpeg", tools / "ffmpeg"); !moved) {
        return moved;
    }
    if (auto moved = detail::move_path(*yt_dlp, tools / "yt-dlp"); !moved) {
        return moved;
    }
    // Reached only on success, so a failed run keeps its staging folder.
    detail::remove_tree(staging);
    return {};
}

// Final records carry received 0 and no total. "error" carries the failure text, and "done"
// carries none.
InstallProgress final_record(const Step& outcome) {
    if (outcome) {
        return {"done", 0, std::nullopt, std::nullopt};
    }
    return {"error", 0, std::nullopt, outcome.error()};
}

}  // namespace

std::expected<void, std::string> install_video_tools(Media& media,
                                                     const ProgressCallback& on_progress,
                                                     const ToolReleases& releases,
                                                     std::stop_token stop) {
    // An empty permit means the stop token fired while waiting, so nothing was started.
    auto permit = media.install_lock().acquire(stop);
    if (!permit) {
        const Step canceled = std::unexpected(std::string("the installation was canceled"));
        on_progress(final_record(canceled));
        return canceled;
    }
    Step outcome;
    // Catching here keeps the promise of exactly one final record even when a step throws. The
    // permit is released only when the function returns, after that record has been sent.
    try {
        outcome = install_holding_lock(media, on_progress, releases, stop);
    } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
    }
    on_progress(final_record(outcome));
    return outcome;
}

std::expected<void, MediaError> media_install(Media& media, EventSink& events,
                                              const ToolReleases& releases, std::stop_token stop) {
    // Captures events by reference, which holds because install_video_tools runs to its end before
    // media_install returns.
    const ProgressCallback emit = [&events](const InstallProgress& progress) {
        events.emit(media_install_event, to_json(progress));
    };
    auto installed = install_video_tools(media, emit, releases, stop);
    if (!installed) {
        return std::unexpected(MediaError{"install_failed", std::move(installed.error())});
    }
    return {};
}

}  // namespace quillo::desktop::media
