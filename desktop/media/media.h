#pragma once
// The video tools' one shared state: where yt-dlp and FFmpeg live, whether both are installed,
// the install lock that keeps an installation and the self-update of the tools apart, and a
// short-lived memory-only cache of the cookies the browser sent with a video link, so that the
// probe and the download that follow act with the user's sign-in on that site.
//
// The tools folder lives only in the application's private data folder. There is no fallback
// to a shared temporary folder: another user could plant a program there that we would run.
// Without a data folder the tools simply count as not installed.
//
// THREADS. Any thread may call every function here. The cookie cache's lock is held only for
// the map operation; the install lock is waited for with a stop token.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/video_backend.h"
#include "runtime/semaphore.h"

namespace quillo::desktop::media {

// How long remembered cookies stay valid, in whole seconds of steady time.
inline constexpr std::int64_t cookie_lifetime_seconds = 1800;

// Also the manager's VideoBackend (video_job.h).
class Media : public core::VideoBackend {
  public:
    Media(std::optional<std::filesystem::path> tools_folder, const base::Clock& clock);
    ~Media() override = default;
    Media(const Media&) = delete;
    Media& operator=(const Media&) = delete;

    // None when the application has no data folder.
    const std::optional<std::filesystem::path>& tools_folder() const { return tools_folder_; }
    // The places inside the tools folder (none without one).
    std::optional<std::filesystem::path> yt_dlp_path() const;
    std::optional<std::filesystem::path> ffmpeg_folder() const;
    std::optional<std::filesystem::path> ffmpeg_path() const;
    std::optional<std::filesystem::path> temp_folder() const;  // ".tmp", for cookie files

    // One holder at a time: an installation for its whole run, the self-update while it runs.
    runtime::Semaphore& install_lock() { return install_lock_; }

    const base::Clock& clock() const { return clock_; }

    // The task of one video download (video_job.h); no work is done here.
    [[nodiscard]] core::VideoTask start_video(core::VideoJob job,
                                              std::shared_ptr<engine::TransferProgress> progress,
                                              core::VideoReportHandle report,
                                              runtime::CancellationToken cancel) override;
    // The download's staging folder with everything in it (video_job.h).
    [[nodiscard]] std::expected<void, std::string> discard_video_files(
        const base::Uuid& id, const std::filesystem::path& destination) override;

  private:
    friend void remember_video_cookies(Media&, std::string_view, std::string);
    friend std::optional<std::string> lookup_video_cookies(const Media&, std::string_view);

    struct CookieEntry {
        std::string cookie_header;
        base::Clock::SteadyTime stored_at;
    };

    std::optional<std::filesystem::path> tools_folder_;
    const base::Clock& clock_;
    mutable std::mutex cookies_mutex_;
    std::map<std::string, CookieEntry, std::less<>> cookies_;
    runtime::Semaphore install_lock_{1};
};

// The state of one program run: the tools folder is "tools" in the application data folder.
// The folder is not created here; the installation creates it.
std::shared_ptr<Media> new_media_state(std::optional<std::filesystem::path> app_data_folder,
                                       const base::Clock& clock = base::system_clock());

// True when yt-dlp and the FFmpeg program are both regular files (links followed); a missing
// path, a folder or one that cannot be examined counts as missing. Never fails.
bool tools_installed(const Media& media);

// Remembers the cookie header for the link's origin (scheme, host and a non-default port), so
// every page of that site finds it; drops expired entries first. An unparsable link does
// nothing.
void remember_video_cookies(Media& media, std::string_view link, std::string cookie_header);

// The header remembered for the link's origin fewer than 1800 whole seconds ago, if any.
std::optional<std::string> lookup_video_cookies(const Media& media, std::string_view link);

// The key under which a link's cookies are kept: the ASCII serialization of its origin.
std::optional<std::string> cookie_key(std::string_view link);

}  // namespace quillo::desktop::media
