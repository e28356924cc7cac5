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
    detail::remove_tree(staging);
    if (auto made = detail::make_folders(staging); !made) {
        return made;
    }
    // The values the manager's engine runs with; the connections are the installation's own.
    auto built = engine::create_engine(engine::EngineConfig{});
    if (!built) {
        return std::unexpected(engine::format_download_error(built.error()));
    }
    InstallEngine install{std::make_shared<const engine::Engine>(std::move(*built)), &media.clock(),
                          stop};

    auto yt_dlp_list = fetch_checksum_list(
        install, releases.yt_dlp_folder + std::string(yt_dlp_checksums_file), staging / "sums1");
    if (!yt_dlp_list) {
        return std::unexpected(yt_dlp_list.error());
    }
    const auto yt_dlp_digest = find_checksum(*yt_dlp_list, yt_dlp_release_file);
    if (!yt_dlp_digest) {
        return std::unexpected(std::string("yt-dlp checksum list is missing yt-dlp"));
    }
    auto yt_dlp =
        download_verified_tool(install, releases.yt_dlp_folder + std::string(yt_dlp_release_file),
                               staging / "ytdlp", *yt_dlp_digest, "yt-dlp", on_progress);
    if (!yt_dlp) {
        return std::unexpected(yt_dlp.error());
    }
    auto ffmpeg_list = fetch_checksum_list(
        install, releases.ffmpeg_folder + std::string(ffmpeg_checksums_file), staging / "sums2");
    if (!ffmpeg_list) {
        return std::unexpected(ffmpeg_list.error());
    }
    const auto ffmpeg_digest = find_checksum(*ffmpeg_list, ffmpeg_release_file);
    if (!ffmpeg_digest) {
        return std::unexpected(std::string("FFmpeg checksum list is missing the Linux build"));
    }
    auto package =
        download_verified_tool(install, releases.ffmpeg_folder + std::string(ffmpeg_release_file),
                               staging / "ff", *ffmpeg_digest, "ffmpeg", on_progress);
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
    detail::remove_tree(tools / "ffmpeg");
    if (auto moved = detail::move_path(staging / "ffmpeg", tools / "ffmpeg"); !moved) {
        return moved;
    }
    if (auto moved = detail::move_path(*yt_dlp, tools / "yt-dlp"); !moved) {
        return moved;
    }
    detail::remove_tree(staging);
    return {};
}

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
    auto permit = media.install_lock().acquire(stop);
    if (!permit) {
        const Step canceled = std::unexpected(std::string("the installation was canceled"));
        on_progress(final_record(canceled));
        return canceled;
    }
    Step outcome;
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
