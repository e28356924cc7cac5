/*
 * Checks a quality text and queues one download for the video tools. media_add refuses a bad
 * quality, then a link that is not http or https, then a missing default folder, each before
 * anything is written. Only then is the type folder chosen and created, the site's remembered
 * cookies attached as a cookie header, and the download added through the manager, whose errors
 * become command errors.
 */
#include "desktop/commands/video.h"

#include <cstdint>
#include <limits>

#include "base/utf8.h"
#include "core/add.h"
#include "desktop/commands/folders.h"
#include "engine/response_checks.h"

namespace quillo::desktop::commands {

namespace {

constexpr std::string_view audio_format = "audio:mp3";
constexpr std::string_view video_prefix = "video:";
// The same words as the probe's: the page shows either.
constexpr std::string_view not_a_web_link = "paste a link that starts with http:// or https://";

}  // namespace

bool is_media_format(std::string_view format) {
    if (format == audio_format) {
        return true;
    }
    if (!format.starts_with(video_prefix)) {
        return false;
    }
    // The height is decimal text with at most one leading "+"; anything above 2^32-1, such as
    // 4294967296, is refused.
    const auto height = engine::parse_decimal_u64(format.substr(video_prefix.size()));
    return height && *height <= std::numeric_limits<std::uint32_t>::max();
}

CommandResult media_add(core::DownloadManager& manager, const media::Media& media,
                        const PathResolver& paths, std::string_view url,
                        std::string_view format) {
    if (!is_media_format(format)) {
        return std::unexpected(invalid("unknown quality"));
    }
    // yt-dlp would take other texts as options or as the names of local files.
    const std::string_view link = base::trim_white_space(url);
    if (!link.starts_with("http://") && !link.starts_with("https://")) {
        return std::unexpected(invalid(std::string(not_a_web_link)));
    }
    const auto base_folder = default_download_dir(manager, paths);
    if (!base_folder || !is_existing_absolute_folder(base_folder->native())) {
        return std::unexpected(
            CommandError{"no_folder", "choose a download folder in Settings"});
    }
    // Names for the sorting rule only: the video tool names the file.
    const std::string sorting_name = format.starts_with("audio") ? "a.mp3" : "a.mp4";
    const std::filesystem::path folder = target_folder_for(manager, *base_folder, sorting_name);

    core::AddOptions options{.media_format = std::string(format)};
    // Cookies are attached only when both the lookup and the origin key succeed; otherwise the
    // download is added with no browser context.
    if (auto cookies = media::lookup_video_cookies(media, url)) {
        if (auto origin = media::cookie_key(url)) {
            options.browser_context =
                core::BrowserContext{.origin = std::move(*origin),
                                     .headers = {{"cookie", std::move(*cookies)}}};
        }
    }
    auto id = core::add_download(manager, link, folder, options);
    if (!id) {
        return std::unexpected(to_command_error(std::move(id.error())));
    }
    return json_text(Json(id->to_string()));
}

}  // namespace quillo::desktop::commands
