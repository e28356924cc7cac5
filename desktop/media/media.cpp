/*
 * Media derives every tool path from its optional tools folder and answers none for each when
 * there is no folder. It also keeps the cookie cache, a map from a link's origin to the cookie
 * header and the steady time it was stored. Writes drop expired entries before inserting. Reads
 * check the age of the entry they find, so an expired entry that has not been dropped yet is never
 * answered.
 */
#include "desktop/media/media.h"

#include <sys/stat.h>

#include "net/url.h"

namespace quillo::desktop::media {

namespace fs = std::filesystem;

namespace {

// Truncated to whole seconds: an age of 1799.9 s counts as 1799 and is still valid, while 1800.0 s
// is expired.
std::int64_t whole_seconds_since(base::Clock::SteadyTime then, base::Clock::SteadyTime now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// stat follows links, and an absent path counts as not a file.
bool is_regular_file(const std::optional<fs::path>& path) {
    if (!path) return false;
    struct stat info{};
    return ::stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

Media::Media(std::optional<fs::path> tools_folder, const base::Clock& clock)
    : tools_folder_(std::move(tools_folder)), clock_(clock) {}

std::optional<fs::path> Media::yt_dlp_path() const {
    if (!tools_folder_) return std::nullopt;
    return *tools_folder_ / "yt-dlp";
}

std::optional<fs::path> Media::ffmpeg_folder() const {
    if (!tools_folder_) return std::nullopt;
    return *tools_folder_ / "ffmpeg";
}

std::optional<fs::path> Media::ffmpeg_path() const {
    if (!tools_folder_) return std::nullopt;
    return *tools_folder_ / "ffmpeg" / "ffmpeg";
}

std::optional<fs::path> Media::temp_folder() const {
    if (!tools_folder_) return std::nullopt;
    return *tools_folder_ / ".tmp";
}

std::shared_ptr<Media> new_media_state(std::optional<fs::path> app_data_folder,
                                       const base::Clock& clock) {
    std::optional<fs::path> tools;
    // Without a data folder the Media has no tools folder, and every path it answers is none.
    if (app_data_folder) tools = *app_data_folder / "tools";
    return std::make_shared<Media>(std::move(tools), clock);
}

bool tools_installed(const Media& media) {
    return is_regular_file(media.yt_dlp_path()) && is_regular_file(media.ffmpeg_path());
}

// Links to different pages of the same origin, such as two watch pages of one site, share a key.
std::optional<std::string> cookie_key(std::string_view link) {
    auto url = net::Url::parse(link);
    if (!url) return std::nullopt;
    return url->origin();
}

void remember_video_cookies(Media& media, std::string_view link, std::string cookie_header) {
    auto key = cookie_key(link);
    if (!key) return;
    auto now = media.clock_.steady_now();
    std::lock_guard lock(media.cookies_mutex_);
    // Expired entries are dropped only here, on a write, while the lock is held.
    std::erase_if(media.cookies_, [&](const auto& entry) {
        return whole_seconds_since(entry.second.stored_at, now) >= cookie_lifetime_seconds;
    });
    // Storing again for the same origin replaces the header and restarts its 1800 s.
    media.cookies_.insert_or_assign(*key, Media::CookieEntry{std::move(cookie_header), now});
}

std::optional<std::string> lookup_video_cookies(const Media& media, std::string_view link) {
    auto key = cookie_key(link);
    if (!key) return std::nullopt;
    auto now = media.clock_.steady_now();
    std::lock_guard lock(media.cookies_mutex_);
    auto it = media.cookies_.find(*key);
    // Checked on read as well, because expired entries stay in the map until the next write.
    if (it == media.cookies_.end() ||
        whole_seconds_since(it->second.stored_at, now) >= cookie_lifetime_seconds) {
        return std::nullopt;
    }
    return it->second.cookie_header;
}

}  // namespace quillo::desktop::media
