/*
 * Runs yt-dlp once in its single-video JSON mode for a link and turns the answer into the page's
 * probe record. probe_video builds the arguments, adding a temporary cookie file when cookies are
 * found for the link. It then starts the tool and gathers its output and error streams under one
 * deadline and the caller's stop token, and hands the output to read_probe_answer.
 * build_format_choices and read_format_entry turn the answer's "formats" array into quality
 * choices. media_probe checks the link's scheme and sorts failures into codes; the JSON helpers
 * treat a missing or mistyped member as absent.
 */
#include "desktop/media/video_probe.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/saturating.h"
#include "base/utf8.h"
#include "desktop/media/cookie_file.h"
#include "desktop/media/tool_output.h"
#include "desktop/media/video_errors.h"
#include "platform/child_process.h"

namespace quillo::desktop::media {

using base::saturating_add;

namespace {

using nlohmann::json;

constexpr std::string_view middle_dot = " \u00B7 ";
constexpr std::string_view too_long_message = "the site took too long to answer";
constexpr std::string_view canceled_message = "the probe was canceled";
constexpr std::string_view playlist_message =
    "Playlists aren't supported yet. Open a single video and try again.";
constexpr std::string_view invalid_link_message =
    "paste a link that starts with http:// or https://";
constexpr std::string_view probe_tools_missing_message = "video tools are not installed";

// A member of an object; none for a missing member and for an answer that is no object.
const json* member(const json& value, const char* key) {
    // Callers may pass any value, such as a "formats" entry that is not an object; such a value
    // simply has no members.
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& value, const char* key) {
    const json* found = member(value, key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool is_text(const json& value, const char* key, std::string_view expected) {
    const json* found = member(value, key);
    return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> whole_member(const json& value, const char* key) {
    const json* found = member(value, key);
    // The JSON reader stores a non-negative integer as unsigned, so -1, 720.5 or 7.2e2 all count
    // as absent here.
    if (found == nullptr || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

std::optional<std::uint64_t> usable_size(const json& format) {
    // The exact size wins; the approximate one is used only when the exact one is missing or not a
    // whole number.
    if (auto size = whole_member(format, "filesize")) return size;
    return whole_member(format, "filesize_approx");
}

// A missing codec field counts as present; only an explicit "none" rules picture or sound out.
bool has_picture(const json& format) { return !is_text(format, "vcodec", "none"); }
bool has_sound(const json& format) { return !is_text(format, "acodec", "none"); }

void keep_largest(std::optional<std::uint64_t>& largest, std::optional<std::uint64_t> size) {
    // An absent size never replaces a known one, and an equal size changes nothing.
    if (size && (!largest || *size > *largest)) largest = size;
}

// The thresholds use >=, e.g. 2160 gives "4K (2160p) · MP4", 1440 gives "2K (1440p) · MP4" and
// 1080 gives "1080p · MP4".
std::string height_label(std::uint64_t height) {
    const std::string p = std::to_string(height) + "p";
    std::string label;
    if (height >= 2160) {
        label = "4K (" + p + ")";
    } else if (height >= 1440) {
        label = "2K (" + p + ")";
    } else {
        label = p;
    }
    return label + std::string(middle_dot) + "MP4";
}

// The reader's description without its "[json.exception...]" tag.
std::string parse_fault(const json::exception& error) {
    // For example "[json.exception.parse_error.101] parse error at ..." becomes "parse error at
    // ..."; text without a closing "] " is kept whole.
    std::string_view text = error.what();
    if (text.starts_with('[')) {
        if (const std::size_t end = text.find("] "); end != std::string_view::npos) {
            text.remove_prefix(end + 2);
        }
    }
    return base::utf8_lossy(text);
}

}  // namespace

Json to_json(const VideoChoice& choice) {
    Json out;
    out["id"] = choice.id;
    out["label"] = choice.label;
    // Decimal text keeps every 64-bit size exact, which a reader holding JSON numbers as doubles
    // would not.
    out["size"] = choice.size ? Json(std::to_string(*choice.size)) : Json(nullptr);
    return out;
}

Json to_json(const VideoProbe& probe) {
    Json out;
    out["title"] = probe.title;
    out["uploader"] = probe.uploader ? Json(*probe.uploader) : Json(nullptr);
    out["duration"] = probe.duration ? Json(*probe.duration) : Json(nullptr);
    out["thumbnail"] = probe.thumbnail ? Json(*probe.thumbnail) : Json(nullptr);
    out["site"] = probe.site;
    Json choices = Json::array();
    for (const VideoChoice& choice : probe.choices) {
        choices.push_back(to_json(choice));
    }
    out["choices"] = std::move(choices);
    return out;
}

VideoChoice read_format_entry(std::uint64_t height, const json& formats,
                              std::optional<std::uint64_t> best_audio_size) {
    std::optional<std::uint64_t> silent;
    std::optional<std::uint64_t> with_sound;
    if (formats.is_array()) {
        for (const json& format : formats) {
            // Entries without a whole height compare unequal to `height` and are skipped.
            if (whole_member(format, "height") != height) continue;
            // The entry's size goes to the with-sound slot unless its acodec is exactly "none".
            keep_largest(has_sound(format) ? with_sound : silent, usable_size(format));
        }
    }
    std::optional<std::uint64_t> size = with_sound;
    // A picture-only stream wins over a muxed one, e.g. silent 50,000,000 plus audio 3,000,000
    // gives 53,000,000 even when a 40,000,000 muxed entry exists; the sum saturates rather than
    // wrapping.
    if (silent) size = saturating_add(*silent, best_audio_size.value_or(0));
    return {"video:" + std::to_string(height), height_label(height), size};
}

std::vector<VideoChoice> build_format_choices(const json& answer) {
    // An empty array stands in for a missing or non-array "formats", so the loops below just run
    // zero times.
    static const json no_formats = json::array();
    const json* listed = member(answer, "formats");
    const json& formats = listed != nullptr && listed->is_array() ? *listed : no_formats;

    std::optional<std::uint64_t> best_audio;
    std::vector<std::uint64_t> heights;
    for (const json& format : formats) {
        // Only entries whose vcodec is exactly "none" qualify as audio, since a missing vcodec
        // counts as picture.
        if (!has_picture(format) && has_sound(format)) {
            keep_largest(best_audio, usable_size(format));
        }
        // Only heights that a download can be asked for: its media format takes an unsigned
        // 32-bit height.
        if (auto height = whole_member(format, "height");
            height && has_picture(format) && *height >= 144 &&
            *height <= std::numeric_limits<std::uint32_t>::max()) {
            heights.push_back(*height);
        }
    }
    // Sorting descending before unique lets unique drop repeats, e.g.
    // 1080,720,1080,360,2160,480,240,144 becomes 2160,1080,720,480,360,240, and the cap drops 144.
    std::sort(heights.begin(), heights.end(), std::greater<>());
    heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
    if (heights.size() > 6) heights.resize(6);

    std::vector<VideoChoice> choices;
    for (std::uint64_t height : heights) {
        choices.push_back(read_format_entry(height, formats, best_audio));
    }
    if (choices.empty()) {
        // With no usable height this one entry asks for the best picture up to 4320 lines, with no
        // known size.
        choices.push_back({"video:4320", "Best available" + std::string(middle_dot) + "MP4",
                           std::nullopt});
    }
    // Appended after every case, so there are always two to seven choices and audio is last.
    choices.push_back({"audio:mp3", "Audio only" + std::string(middle_dot) + "MP3", best_audio});
    return choices;
}

std::expected<VideoProbe, std::string> read_probe_answer(std::string_view output) {
    json answer;
    try {
        answer = json::parse(output);
    } catch (const json::exception& error) {
        // Not only a syntax fault: a number beyond a double's range (which Python's writer
        // can print) is refused too.
        return std::unexpected("unexpected answer: " + parse_fault(error));
    }
    // A playlist answer is refused even though the arguments carry --no-playlist.
    if (is_text(answer, "_type", "playlist")) {
        return std::unexpected(std::string(playlist_message));
    }
    VideoProbe probe;
    probe.title = text_member(answer, "title").value_or("Video");
    probe.uploader = text_member(answer, "uploader");
    // Integer or fractional durations are both read as seconds in a double.
    if (const json* duration = member(answer, "duration"); duration && duration->is_number()) {
        probe.duration = duration->get<double>();
    }
    probe.thumbnail = text_member(answer, "thumbnail");
    if (probe.thumbnail && !probe.thumbnail->starts_with("https://")) {
        probe.thumbnail.reset();
    }
    probe.site = text_member(answer, "extractor_key").value_or("");
    probe.choices = build_format_choices(answer);
    return probe;
}

std::expected<VideoProbe, std::string> probe_video(const Media& media, std::string_view link,
                                                   std::stop_token stop) {
    // media_probe later turns this marker text into the "tools_missing" code.
    if (!tools_installed(media)) {
        return std::unexpected(std::string(tools_missing_marker));
    }
    const std::optional<std::string> cookies = lookup_video_cookies(media, link);
    std::optional<CookieFileGuard> cookie_file;
    std::vector<std::string> args = {"-J", "--no-playlist", "--no-warnings", "--encoding",
                                     "utf-8"};
    if (cookies) {
        // A failure to write the cookie file ends the probe with that write's error text before
        // any process starts.
        auto written =
            write_cookie_file(*media.tools_folder(), cookie_key(link).value_or(""), *cookies);
        if (!written) {
            return std::unexpected(written.error());
        }
        cookie_file.emplace(*written);
        args.push_back("--cookies");
        args.push_back(written->string());
    }
    // "--" makes the link an operand, so a link text starting with "-" cannot be read as an
    // option.
    args.push_back("--");
    args.emplace_back(link);

    // One deadline covers reading and waiting together: 90 seconds in all from here, not per step.
    const platform::IoWait limit{.stop = stop,
                                 .clock = &media.clock(),
                                 .deadline = media.clock().steady_now() + probe_time_limit};
    // A probe cancelled before this point never starts a process.
    if (stop.stop_requested()) {
        return std::unexpected(std::string(canceled_message));
    }
    // Declared after the cookie file: a run that is given up is ended before the file goes.
    auto child = platform::ChildProcess::start(
        tool_command(*media.tools_folder(), *media.yt_dlp_path(), std::move(args)));
    if (!child) {
        return std::unexpected(platform::to_string(child.error()));
    }
    std::string output;
    std::string errors;
    auto read = child->read_output(
        [&](platform::ChildStream stream, std::string_view bytes) {
            (stream == platform::ChildStream::Output ? output : errors).append(bytes);
        },
        platform::ChildProcess::ReadUntil::AllClosed, limit);
    platform::IoResult<platform::ChildExit> exit = std::unexpected(platform::IoError{});
    // A failed read skips the wait and carries its error forward, so the branch below handles both
    // failures alike.
    exit = read ? child->wait(limit) : std::unexpected(read.error());
    if (!exit) {
        // Timeout, cancellation or any other fault ends the tool and everything it started before
        // the error is returned.
        child->kill_tree();
        if (exit.error().kind == platform::IoErrorKind::TimedOut) {
            return std::unexpected(std::string(too_long_message));
        }
        if (exit.error().kind == platform::IoErrorKind::Interrupted) {
            return std::unexpected(std::string(canceled_message));
        }
        return std::unexpected(platform::to_string(exit.error()));
    }
    // The cookie file goes as soon as the run has ended, before the answer is read.
    cookie_file.reset();
    if (exit->code != 0) {
        // The user reads a short sentence; the tool's own text stays in the log.
        const std::string text = base::utf8_lossy(errors);
        std::fprintf(stderr, "quillo-desktop: the yt-dlp probe ended with %d: %s\n", exit->code,
                     text.c_str());
        // explain_video_error is told whether cookies were sent, so its message can take that into
        // account.
        return std::unexpected(explain_video_error(text, cookies.has_value()));
    }
    return read_probe_answer(output);
}

std::expected<VideoProbe, MediaError> media_probe(const Media& media, std::string_view url,
                                                  std::stop_token stop) {
    const std::string text = base::utf8_lossy(url);
    const std::string_view link = base::trim_white_space(text);
    if (!link.starts_with("http://") && !link.starts_with("https://")) {
        return std::unexpected(MediaError{"invalid", std::string(invalid_link_message)});
    }
    auto probe = probe_video(media, link, std::move(stop));
    if (!probe) {
        if (probe.error() == tools_missing_marker) {
            return std::unexpected(MediaError{"tools_missing", std::string(probe_tools_missing_message)});
        }
        // Every other failure, including a timeout and a cancellation, is reported as
        // "probe_failed" with its text.
        return std::unexpected(MediaError{"probe_failed", std::move(probe.error())});
    }
    return std::move(*probe);
}

}  // namespace quillo::desktop::media
