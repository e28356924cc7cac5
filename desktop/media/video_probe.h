#pragma once
// What a video link holds, for the page's video dialog: one yt-dlp run in its single-video
// JSON mode, read into the title, uploader, length, thumbnail, site and a short list of
// quality choices with estimated sizes. The id of the chosen entry is the media format of the
// download that follows ("video:<height>" or "audio:mp3").
//
// A probe keeps nothing between calls; its yt-dlp run is bounded by 90 seconds on the Media
// state's clock, and ended with everything it started when that passes. Several probes may run
// at once on any threads; none takes the install lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/json.h"
#include "desktop/media/media.h"

namespace quillo::desktop::media {

inline constexpr std::chrono::seconds probe_time_limit{90};

struct VideoChoice {
    std::string id;
    std::string label;
    std::optional<std::uint64_t> size;  // estimated bytes; none when unknown
    friend bool operator==(const VideoChoice&, const VideoChoice&) = default;
};

struct VideoProbe {
    std::string title;
    std::optional<std::string> uploader;
    std::optional<double> duration;  // seconds
    std::optional<std::string> thumbnail;  // only an https:// link
    std::string site;
    std::vector<VideoChoice> choices;  // two to seven
    friend bool operator==(const VideoProbe&, const VideoProbe&) = default;
};

// The page's records, keys in this order: {id, label, size} with the size as decimal text or
// null, and {title, uploader, duration, thumbnail, site, choices}.
Json to_json(const VideoChoice& choice);
Json to_json(const VideoProbe& probe);

// A failed probe as the command layer answers it: code "invalid", "tools_missing" or
// "probe_failed", and the message for the user.
struct MediaError {
    std::string code;
    std::string message;
    friend bool operator==(const MediaError&, const MediaError&) = default;
};

// The marker text of probe_video for tools that are not installed.
inline constexpr std::string_view tools_missing_marker = "tools_missing";

// The quality choices of yt-dlp's whole JSON answer: up to six heights (largest first, 144
// and above), or one "Best available" stand-in, and always "Audio only · MP3" last.
std::vector<VideoChoice> build_format_choices(const nlohmann::json& answer);

// The choice of one height among `formats`: the largest picture-only size plus the best
// audio size, else the largest size of an entry with sound, else none.
VideoChoice read_format_entry(std::uint64_t height, const nlohmann::json& formats,
                              std::optional<std::uint64_t> best_audio_size);

// yt-dlp's standard output of a successful run, read into the probe; the error text for an
// answer that is not JSON or is a playlist.
std::expected<VideoProbe, std::string> read_probe_answer(std::string_view output);

// The probe of a link (trimmed, http or https): "tools_missing", or the error text for the
// user. `stop` ends the run early, with everything it started (a newer probe took its place,
// or the program quits).
std::expected<VideoProbe, std::string> probe_video(const Media& media, std::string_view link,
                                                   std::stop_token stop = {});

// The page command: checks and trims the link, probes it, and sorts failures into codes.
std::expected<VideoProbe, MediaError> media_probe(const Media& media, std::string_view url,
                                                  std::stop_token stop = {});

}  // namespace quillo::desktop::media
