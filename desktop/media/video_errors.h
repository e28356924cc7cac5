#pragma once
// What a failed yt-dlp run tells the user, and whether trying again makes sense. yt-dlp's own
// error text is long and technical; the user sees one short sentence: a fixed one for DRM, a
// needed sign-in and an unknown link, else the tool's sentence without its prefixes.
//
// Pure functions; any thread.

#include <string>
#include <string_view>

#include "desktop/media/tool_output.h"

namespace quillo::desktop::media {

inline constexpr std::string_view video_fallback_message = "The video could not be downloaded.";

// The message for an error text (a last error line, or a whole standard-error text): only its
// first line holding "ERROR:" counts, or the whole trimmed text when none does.
// `cookies_used`: whether browser cookies went with the run, which changes the sign-in advice.
std::string explain_video_error(std::string_view text, bool cookies_used);

// Whether a failure with this error line may pass with time (a time-out, a dropped
// connection, a 5xx answer): the case-sensitive transient texts.
bool is_transient_video_error(std::string_view error_line);

// Keeps the last line of yt-dlp's standard error that holds "ERROR:" (case-sensitive), one
// line at a time as the bytes arrive. A line that is not UTF-8 ends the keeping, as a failed
// read would; what was kept until then stays.
class ErrorLineCollector {
  public:
    ErrorLineCollector();
    ErrorLineCollector(const ErrorLineCollector&) = delete;
    ErrorLineCollector& operator=(const ErrorLineCollector&) = delete;

    void feed(std::string_view bytes) { lines_.feed(bytes); }
    // The kept line at the end of the stream; empty when no line qualified.
    std::string finish();

  private:
    std::string kept_;
    LineReader lines_;
};

// The kept line of a whole standard-error text.
std::string collect_error_line(std::string_view stderr_bytes);

}  // namespace quillo::desktop::media
