#pragma once
// A video download: one yt-dlp run for the download's link and format, with FFmpeg from the
// tools folder for merging and conversion. The job asks yt-dlp to print three marker lines,
// which it turns into the download's title and size (BRINFO), its running byte counts (BRL)
// and the finished file (BRPATH); the exit code and the last error line decide a failure and
// whether the manager may retry it.
//
// STAGING. yt-dlp names a video by its title, and skips a download whose name it finds done:
// two downloads of one title (two qualities, or two videos of one name) in one folder would
// share a file. So each download works in a hidden folder of its own in the destination (its
// staging folder, named by the download id), which is yt-dlp's home and temporary folder: its
// parts, fragments and half-merged files stay there, a later run of the same download (after
// a pause, a failure or a crash) goes on from them, and the finished file is then moved to the
// first free name in the destination as a download's file is ("name (1).mp4", ...). The folder
// goes after that move, and with the download when it is deleted or cancelled
// (discard_video_files).
//
// Media is the manager's VideoBackend: start_video only forms the paths and looks once
// whether the tools are installed; the returned task runs on the manager's task thread and
// blocks until yt-dlp has ended. A cancelled token ends yt-dlp and everything it started
// (its whole process group) and the task answers Canceled.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/manager.h"
#include "core/video_backend.h"
#include "desktop/media/media.h"
#include "engine/error.h"
#include "engine/progress.h"
#include "runtime/cancel.h"

namespace quillo::desktop::media {

inline constexpr std::string_view tools_missing_message =
    "Video tools are not installed; open Add > Video to install them";
inline constexpr std::string_view unknown_format_message = "unknown video format";
inline constexpr std::string_view file_not_found_message =
    "the video downloaded but its file was not found";

// yt-dlp's format selection for a media format: "audio:<anything>" gives mp3, "video:<height>"
// (an unsigned 32-bit decimal number, one leading "+" allowed) the best picture up to that
// height with sound; anything else is "unknown video format".
std::expected<std::vector<std::string>, std::string> video_format_arguments(
    std::string_view media_format);

// "res:<height as written>,vcodec:h264,acodec:m4a".
std::string video_sort_spec(std::string_view height);

// The download's staging folder in its destination: ".quillo-video-" and the id.
std::filesystem::path video_staging_folder(const std::filesystem::path& destination,
                                           const base::Uuid& id);

// The whole argument list after the program, "--" and the link last, so that a link can
// never be read as an option. yt-dlp works in `staging` (-P).
std::vector<std::string> video_download_arguments(const core::VideoJob& job,
                                                  const std::filesystem::path& staging,
                                                  const std::filesystem::path& ffmpeg_folder,
                                                  std::span<const std::string> format_arguments,
                                                  const std::optional<std::filesystem::path>& cookie_file);

// A number as yt-dlp prints it (a decimal floating-point text, or inf, infinity or nan in any
// case, with an optional sign, nothing else around it) as a byte count: saturated into
// 0..2^64-1, fractions cut off. None for "NA" and anything else.
std::optional<std::uint64_t> read_tool_number(std::string_view text);

// The marker lines of one run, turned into progress, title, size and the file's path.
//
// COUNTING. yt-dlp fetches picture and sound as separate files, each counted from 0. Its BRL
// line carries, after the downloaded and total counts, the format of the file it belongs to;
// with fragments fetched at once (-N) the downloaded count of one file goes up and down, so a
// file counts with the most it has shown, and a file that yt-dlp has left for the next one
// with the larger of that and its total. A line without a format belongs to the file of the
// line before, unless its count fell: then a new file has begun. Received never goes down.
class VideoMarkers {
  public:
    using InfoReporter = std::function<void(std::string_view title, std::optional<std::uint64_t> size)>;

    VideoMarkers(engine::TransferProgress& progress, InfoReporter report_info);

    // One line of yt-dlp's standard output; lines that are not markers are ignored.
    void handle_line(std::string_view line);
    // The last reported final path.
    const std::optional<std::string>& file_path() const { return file_path_; }

  private:
    void on_info(std::string_view rest);
    void on_progress(std::string_view rest);

    struct FileCount {
        std::optional<std::string> format;  // none: a line without one
        std::uint64_t most = 0;             // the largest downloaded count it has shown
        std::uint64_t last_downloaded = 0;
        std::uint64_t last_total = 0;
    };

    engine::TransferProgress& progress_;
    InfoReporter report_info_;
    std::optional<std::string> file_path_;
    std::optional<std::uint64_t> info_size_;
    // In the order yt-dlp began them; the last line's file is `current_`.
    std::vector<FileCount> files_;
    std::size_t current_ = 0;
};

// What start_video learned once, before the task runs.
struct VideoToolSetup {
    bool tools_installed = false;
    std::filesystem::path tools_folder;
    std::filesystem::path yt_dlp;
    std::filesystem::path ffmpeg_folder;
};

// The body of the task: the final file's path, or External (with its retry verdict), or
// Canceled. The cookie file, when one was written, is gone on every way out; the staging
// folder only once the file has its final name.
std::expected<std::filesystem::path, engine::DownloadError> run_video_download(
    const VideoToolSetup& setup, const core::VideoJob& job, engine::TransferProgress& progress,
    const core::VideoReportHandle& report, const runtime::CancellationToken& cancel);

// The set-up step's part: removes the cookie files a crash left behind and installs `media`
// as the manager's video backend. Called once at start, before the queue starts.
void install_video_backend(core::DownloadManager& manager, std::shared_ptr<Media> media);

}  // namespace quillo::desktop::media
