/*
 * Runs one video download through yt-dlp and turns its output into progress, video info and a
 * finished file. run_video_download takes these steps in order: it checks the tools, writes a
 * cookie file if the job has one, resolves the format, prepares a staging folder of its own, and
 * starts yt-dlp. Standard output goes line by line into VideoMarkers, which reads the BRINFO, BRL
 * and BRPATH lines that the download arguments ask yt-dlp to print. Standard error goes into an
 * ErrorLineCollector. After the exit, the reported file is moved from the staging folder to a free
 * name in the destination. Media::start_video copies the tool paths into a task that runs this
 * later, and discard_video_files removes what a download left behind.
 */
#include "desktop/media/video_job.h"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/saturating.h"
#include "base/utf8.h"
#include "core/queue.h"
#include "desktop/media/cookie_file.h"
#include "desktop/media/tool_output.h"
#include "desktop/media/video_errors.h"
#include "engine/finish.h"
#include "platform/child_process.h"

namespace quillo::desktop::media {

using base::saturating_add;

namespace fs = std::filesystem;
using engine::DownloadError;

namespace {

// These prefixes must match the "--print" and "--progress-template" texts in
// video_download_arguments; any other line is ignored.
constexpr std::string_view info_marker = "BRINFO ";
constexpr std::string_view progress_marker = "BRL ";
constexpr std::string_view path_marker = "BRPATH ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Digits, an optional fraction and an optional exponent, with at least one digit before
// the exponent.
bool is_decimal_number(std::string_view text) {
    // Examples: "12" and ".5" and "1." and "2.5e-3" are accepted; "e5" (no digit before the
    // exponent), "1e" (no exponent digits) and "1x" (text left over) are not.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == exponent_start) return false;
    }
    return i == text.size();
}

// strtod in the C locale, whatever locale the window toolkit set for the process.
double parse_c_double(const std::string& text) {
    // Made once and kept for the process. strtod_l reads with "." as the decimal point even when
    // the process locale uses a comma.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return ::strtod_l(text.c_str(), nullptr, c_locale);
}

std::uint64_t saturate(double value) {
    // 2^64 is the first double beyond the range of uint64; converting a value at or above it is
    // undefined, so such values saturate. Example: 1e30 gives the maximum, 2.9 gives 2, and NaN or
    // -3 give 0.
    constexpr double two_to_64 = 18446744073709551616.0;
    if (std::isnan(value) || value <= 0) return 0;
    if (value >= two_to_64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// Pieces of the text between runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> pieces;
    std::u32string piece;
    for (char32_t c : base::decode_utf8_lossy(text)) {
        if (base::is_white_space(c)) {
            if (!piece.empty()) pieces.push_back(base::encode_utf8(piece));
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) pieces.push_back(base::encode_utf8(piece));
    return pieces;
}

// A height of "video:<height>": what an unsigned 32-bit number reads from.
bool is_u32_text(std::string_view text) {
    // The value is checked after each digit, so it stays far below 2^64. "+1080" passes, while
    // "4294967296" (2^32) and "12a" do not.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    }
    return true;
}

// The reported path is trusted only inside the download's folder: a title can hold a line
// break and so print a line of its own that looks like a marker.
bool inside_folder(const fs::path& file, const fs::path& folder) {
    std::error_code ec;
    // canonical resolves links and "..", so a link inside staging that points elsewhere is judged
    // by its target, and a path that does not exist fails.
    const fs::path real_file = fs::canonical(file, ec);
    if (ec) return false;
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) return false;
    const fs::path relative = real_file.lexically_relative(real_folder);
    // Example: with staging /d/s, /d/s/a.mp4 gives "a.mp4" and passes; /d/s itself gives "." and
    // /d/x gives "../x", and both fail.
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// `retryable` decides whether the failure counts as worth trying again.
DownloadError external(std::string message, bool retryable) {
    return DownloadError::External{std::move(message), retryable};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> video_format_arguments(
    std::string_view media_format) {
    // "audio" accepts anything after the colon. "video:720" gives "-S
    // res:720,vcodec:h264,acodec:m4a". Inputs like "video:abc", "video:" or "mp4" without a colon
    // give the unknown-format message.
    const std::size_t colon = media_format.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view kind = media_format.substr(0, colon);
        const std::string_view rest = media_format.substr(colon + 1);
        if (kind == "audio") {
            return std::vector<std::string>{"-f", "ba/b", "-x", "--audio-format", "mp3",
                                            "--audio-quality", "0"};
        }
        if (kind == "video" && is_u32_text(rest)) {
            return std::vector<std::string>{"-f", "bv*+ba/b", "-S", video_sort_spec(rest),
                                            "--merge-output-format", "mp4/mkv"};
        }
    }
    return std::unexpected(std::string(unknown_format_message));
}

std::string video_sort_spec(std::string_view height) {
    return "res:" + std::string(height) + ",vcodec:h264,acodec:m4a";
}

fs::path video_staging_folder(const fs::path& destination, const base::Uuid& id) {
    // Hidden by its leading dot and named by the download's id, so a rerun of the same download
    // finds the same folder.
    return destination / (".quillo-video-" + id.to_string());
}

std::vector<std::string> video_download_arguments(const core::VideoJob& job,
                                                  const fs::path& staging,
                                                  const fs::path& ffmpeg_folder,
                                                  std::span<const std::string> format_arguments,
                                                  const std::optional<fs::path>& cookie_file) {
    // The before_dl print gives one BRINFO line with the title and size, the after_move print
    // gives the final path, and the template gives one BRL line per progress step. "%(title).150B"
    // caps the name at 150 bytes of the title.
    std::vector<std::string> args = {
        "--no-playlist",
        "--newline",
        "--progress",
        "--no-mtime",
        "--windows-filenames",
        "--encoding",
        "utf-8",
        "-N",
        "4",
        "--print",
        "before_dl:BRINFO %(title)s|%(filesize,filesize_approx)s",
        "--print",
        "after_move:BRPATH %(filepath)s",
        "--progress-template",
        "download:BRL %(progress.downloaded_bytes)s "
        "%(progress.total_bytes,progress.total_bytes_estimate)s %(info.format_id)s",
        "-o",
        "%(title).150B.%(ext)s",
        "--ffmpeg-location",
        ffmpeg_folder.string(),
        "-P",
        staging.string(),
    };
    // The format arguments follow the fixed ones; the rate limit and the cookie file come after
    // them.
    args.insert(args.end(), format_arguments.begin(), format_arguments.end());
    if (job.rate_limit) {
        args.push_back("--limit-rate");
        args.push_back(std::to_string(*job.rate_limit));
    }
    if (cookie_file) {
        args.push_back("--cookies");
        args.push_back(cookie_file->string());
    }
    // "--" ends the options, so a link that starts with "-" is read as a link.
    args.push_back("--");
    args.push_back(job.link);
    return args;
}

// yt-dlp prints numbers as Python writes them. "NA" gives nullopt, "1.2e3" gives 1200, "inf" gives
// the maximum, and "-inf" or "nan" give 0. "-5" passes the check on "5", but the full text is then
// parsed, so it saturates to 0.
std::optional<std::uint64_t> read_tool_number(std::string_view text) {
    std::string_view unsigned_part = text;
    const bool negative = unsigned_part.starts_with('-');
    if (negative || unsigned_part.starts_with('+')) unsigned_part.remove_prefix(1);
    const std::string word = ascii_lower(unsigned_part);
    if (word == "inf" || word == "infinity") {
        return negative ? 0 : std::numeric_limits<std::uint64_t>::max();
    }
    if (word == "nan") return 0;
    if (!is_decimal_number(unsigned_part)) return std::nullopt;
    return saturate(parse_c_double(std::string(text)));
}

VideoMarkers::VideoMarkers(engine::TransferProgress& progress, InfoReporter report_info)
    : progress_(progress), report_info_(std::move(report_info)) {}

void VideoMarkers::handle_line(std::string_view line) {
    if (line.starts_with(info_marker)) {
        on_info(line.substr(info_marker.size()));
    } else if (line.starts_with(progress_marker)) {
        on_progress(line.substr(progress_marker.size()));
    } else if (line.starts_with(path_marker)) {
        // Only the last BRPATH line counts, and it is trimmed of the white space around it.
        file_path_ = std::string(base::trim_white_space(line.substr(path_marker.size())));
    }
}

void VideoMarkers::on_info(std::string_view rest) {
    std::string_view title = rest;
    std::string_view size_text = "NA";
    // rfind is used because a title can itself hold "|"; the size is what follows the last bar.
    // Without a bar the whole text is the title and the size is unknown.
    if (const std::size_t bar = rest.rfind('|'); bar != std::string_view::npos) {
        title = rest.substr(0, bar);
        size_text = rest.substr(bar + 1);
    }
    info_size_ = read_tool_number(size_text);
    report_info_(title, info_size_);
    // An unknown size resets the total to unknown rather than keeping an older value.
    progress_.total = info_size_.value_or(engine::TransferProgress::kUnknownTotal);
}

void VideoMarkers::on_progress(std::string_view rest) {
    // Each BRL line carries the bytes downloaded, the total (exact or estimated) and the format
    // id. A video made of a video format and an audio format restarts the byte count for each, so
    // files_ keeps one count per file.
    const std::vector<std::string> pieces = split_white_space(rest);
    auto count = [&](std::size_t i) {
        return i < pieces.size() ? read_tool_number(pieces[i]).value_or(0) : 0;
    };
    const std::uint64_t downloaded = count(0);
    const std::uint64_t total = count(1);
    std::optional<std::string> format;
    if (pieces.size() > 2) format = pieces[2];

    auto same = [&](const FileCount& file) { return file.format == format; };
    if (format) {
        auto known = std::find_if(files_.begin(), files_.end(), same);
        // The index is taken before the push_back, so when the format is new it names the entry
        // about to be added.
        current_ = static_cast<std::size_t>(known - files_.begin());
        if (known == files_.end()) files_.push_back({format});
    } else if (files_.empty() || files_[current_].format ||
               downloaded < files_[current_].last_downloaded) {
        current_ = files_.size();
        files_.push_back({});
    }
    FileCount& file = files_[current_];
    file.most = std::max(file.most, downloaded);
    file.last_downloaded = downloaded;
    file.last_total = total;

    std::uint64_t left_behind = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (i != current_) {
            // The larger of `most` and the last total stands for a file left behind, so a file
            // whose last line fell short of its end still counts as whole. Example: video 137 at
            // 50 of 50 MB, then audio 140 at 2 of 5 MB, gives received 52 and expected 55.
            left_behind = saturating_add(left_behind, std::max(files_[i].most, files_[i].last_total));
        }
    }
    const std::uint64_t received = saturating_add(left_behind, file.most);
    // Received only ever rises, so the shown progress never moves back when a new file begins at
    // 0.
    if (received > progress_.received.load(std::memory_order_relaxed)) progress_.received = received;
    std::uint64_t expected = saturating_add(left_behind, total);
    // The size from BRINFO is a floor. In the example above, an info size of 60 MB makes the total
    // 60, not 55.
    if (info_size_ && expected < *info_size_) expected = *info_size_;
    if (expected != 0) progress_.total = expected;
}

namespace {

// The staging folder, made when missing (ours alone, 0700). One that is there must be a
// folder of ours, not a link to somewhere else.
std::expected<void, DownloadError> prepare_staging(const fs::path& staging) {
    // mkdir fails with EEXIST rather than following a link, so an existing path is judged below.
    if (::mkdir(staging.c_str(), 0700) == 0) {
        return {};
    }
    const int made_errno = errno;
    struct stat info {};
    // lstat does not follow links, so a link named like the staging folder fails the folder test.
    // An existing folder must also belong to this process's effective user.
    if (made_errno == EEXIST && ::lstat(staging.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid()) {
        return {};
    }
    // Any existing path that is not a folder of ours is reported as "not a folder".
    const int err = made_errno == EEXIST ? ENOTDIR : made_errno;
    return std::unexpected(external("cannot make the video's work folder: " +
                                        platform::to_string(platform::io_error_from_errno(err)),
                                    false));
}

// The finished file to the first free name in the destination; the staging folder and what
// yt-dlp left in it go after that. A failed move keeps the file in the staging folder, where
// the next run of the download finds it done.
std::expected<fs::path, DownloadError> settle_video_file(const fs::path& file,
                                                         const fs::path& destination,
                                                         const fs::path& staging) {
    engine::NothingStored sink;
    // The sink only satisfies the engine's signature; nothing about the move is stored.
    auto moved = engine::move_to_free_name(file, destination, file.filename().string(), sink);
    if (!moved) {
        return std::unexpected(external(moved.error().message, false));
    }
    std::error_code ignored;
    // Staging is removed only after the file has left it; a failure to remove it is ignored.
    fs::remove_all(staging, ignored);
    return std::move(*moved);
}

}  // namespace

std::expected<fs::path, DownloadError> run_video_download(const VideoToolSetup& setup,
                                                          const core::VideoJob& job,
                                                          engine::TransferProgress& progress,
                                                          const core::VideoReportHandle& report,
                                                          const runtime::CancellationToken& cancel) {
    // Checked first, so a missing install changes nothing on disk.
    if (!setup.tools_installed) {
        return std::unexpected(external(std::string(tools_missing_message), false));
    }
    const fs::path staging = video_staging_folder(job.destination, report.id);
    std::optional<fs::path> cookie_path;
    std::optional<CookieFileGuard> cookie_file;
    // The cookie file goes in the tools folder, not in staging. The guard holds it for the run and
    // is reset once yt-dlp no longer needs the file.
    if (job.cookie_context) {
        auto written = write_cookie_file(setup.tools_folder, job.cookie_context->scope_origin,
                                         job.cookie_context->cookie);
        if (!written) {
            return std::unexpected(external(written.error(), false));
        }
        cookie_path = *written;
        cookie_file.emplace(*written);
    }
    // The format is resolved before staging is made, so an unknown format leaves no folder behind.
    auto format = video_format_arguments(job.media_format);
    if (!format) {
        return std::unexpected(external(format.error(), false));
    }
    if (auto prepared = prepare_staging(staging); !prepared) {
        return std::unexpected(prepared.error());
    }
    auto child = platform::ChildProcess::start(
        tool_command(setup.tools_folder, setup.yt_dlp,
                     video_download_arguments(job, staging, setup.ffmpeg_folder, *format,
                                              cookie_path)));
    if (!child) {
        return std::unexpected(
            external("cannot start yt-dlp: " + platform::to_string(child.error()), false));
    }
    // One worker is shown, because all the transfer runs inside yt-dlp.
    progress.workers = 1;

    VideoMarkers markers(progress, [&](std::string_view title, std::optional<std::uint64_t> size) {
        core::update_video_info(report, title, size);
    });
    LineReader output_lines([&](std::string_view line) { markers.handle_line(line); });
    ErrorLineCollector error_line;
    const platform::ChildProcess::OutputHandler on_output = [&](platform::ChildStream stream,
                                                                std::string_view bytes) {
        if (stream == platform::ChildStream::Output) {
            output_lines.feed(bytes);
        } else {
            error_line.feed(bytes);
        }
    };

    // Reads until standard output closes, and stops early when the job is canceled. Cancel kills
    // yt-dlp and what it started, and keeps staging for a later rerun or discard_video_files.
    auto read = child->read_output(on_output, platform::ChildProcess::ReadUntil::OutputClosed,
                                   platform::IoWait{.stop = cancel.token()});
    if (!read && read.error().kind == platform::IoErrorKind::Interrupted) {
        child->kill_tree();
        cookie_file.reset();
        return std::unexpected(DownloadError::Canceled{});
    }
    // Hands on a last output line that has no LF after it, such as a final BRPATH line.
    output_lines.finish();

    // Once the output has closed, yt-dlp is ending: its exit is waited for, not cancelled.
    (void)child->read_output(on_output, platform::ChildProcess::ReadUntil::AllClosed);
    auto exit = child->wait();
    if (!exit) {
        // A failed wait is marked retryable, since it says nothing about the video.
        return std::unexpected(external(platform::to_string(exit.error()), true));
    }
    const std::string last_error = error_line.finish();
    cookie_file.reset();

    // A nonzero exit is explained from the last "ERROR:" line. It is retryable only when that line
    // names a transient cause such as a time-out.
    if (exit->code != 0) {
        // The user reads a short sentence; the tool's own line stays in the log.
        std::fprintf(stderr, "quillo-desktop: yt-dlp ended with %d: %s\n", exit->code,
                     last_error.c_str());
        return std::unexpected(external(explain_video_error(last_error, job.cookie_context.has_value()),
                                        is_transient_video_error(last_error)));
    }
    // A zero exit still needs a reported path that is an existing regular file inside staging;
    // anything else gives the not-found message.
    if (const auto& reported = markers.file_path()) {
        const fs::path file(*reported);
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            inside_folder(file, staging)) {
            auto settled = settle_video_file(file, job.destination, staging);
            if (settled) {
                // Both values are set to the file's size, so a finished download shows as complete
                // even when the estimates were off.
                progress.total = static_cast<std::uint64_t>(info.st_size);
                progress.received = static_cast<std::uint64_t>(info.st_size);
            }
            return settled;
        }
    }
    return std::unexpected(external(std::string(file_not_found_message), false));
}

core::VideoTask Media::start_video(core::VideoJob job,
                                   std::shared_ptr<engine::TransferProgress> progress,
                                   core::VideoReportHandle report,
                                   runtime::CancellationToken cancel) {
    VideoToolSetup setup;
    // The tool paths are read now, when the task is made, and copied into it. Later changes to
    // Media do not reach a task that is already queued.
    setup.tools_installed = tools_installed(*this);
    if (tools_folder_) {
        setup.tools_folder = *tools_folder_;
        setup.yt_dlp = *yt_dlp_path();
        setup.ffmpeg_folder = *ffmpeg_folder();
    }
    // The task owns copies of everything it uses; the shared progress stays alive as long as the
    // task does.
    return [setup = std::move(setup), job = std::move(job), progress = std::move(progress), report,
            cancel = std::move(cancel)]() {
        return run_video_download(setup, job, *progress, report, cancel);
    };
}

std::expected<void, std::string> Media::discard_video_files(const base::Uuid& id,
                                                            const fs::path& destination) {
    std::error_code ec;
    // remove_all reports no error when the folder is absent, so discarding a download that never
    // made one succeeds.
    fs::remove_all(video_staging_folder(destination, id), ec);
    if (ec) {
        return std::unexpected(platform::to_string(platform::io_error_from_errno(ec.value())));
    }
    return {};
}

void install_video_backend(core::DownloadManager& manager, std::shared_ptr<Media> media) {
    if (media->tools_folder()) {
        // Cookie files left in the tools folder are cleared before the backend is set, and so
        // before any video download can start.
        remove_stale_cookie_files(*media->tools_folder());
    }
    core::set_video_backend(manager, std::move(media));
}

}  // namespace quillo::desktop::media
