#pragma once
// What the manager asks of the video tools: one operation that turns a video download into a
// task, and one that removes what a video download keeps between its runs. The video tools
// implement them; the manager relies only on the task's result (the final file, or a
// DownloadError: Canceled after the token was cancelled, External when the tool failed) and on
// the progress record the task writes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/uuid.h"
#include "engine/error.h"
#include "engine/progress.h"
#include "runtime/cancel.h"

namespace quillo::core {

class ManagerLink;

struct CookieContext {
    std::string scope_origin;
    std::string cookie;  // the value of the stored cookie header
};

struct VideoJob {
    std::optional<std::uint64_t> rate_limit;
    std::string link;
    std::filesystem::path destination;
    std::string media_format;
    // Only when the download has browser headers with a cookie among them.
    std::optional<CookieContext> cookie_context;
};

// Through which a video task reports the file name and size it learns (update_video_info).
// Safe to use whenever: reports made after the manager is gone are dropped.
struct VideoReportHandle {
    base::Uuid id;
    std::shared_ptr<ManagerLink> link;  // none: reports are dropped
};

using VideoTask =
    std::move_only_function<std::expected<std::filesystem::path, engine::DownloadError>()>;

class VideoBackend {
  public:
    virtual ~VideoBackend() = default;
    // Returns at once, without any check, the task that does the work when run; the task owns
    // everything it was given.
    [[nodiscard]] virtual VideoTask start_video(VideoJob job,
                                                std::shared_ptr<engine::TransferProgress> progress,
                                                VideoReportHandle report,
                                                runtime::CancellationToken cancel) = 0;

    // Removes the files that the download's runs keep for the next run (parts, fragments),
    // never its finished file: when the download is deleted, or cancelled for good. Called
    // while no task of the download runs. A backend that keeps nothing between runs has
    // nothing to remove. Fails with the system's text.
    [[nodiscard]] virtual std::expected<void, std::string> discard_video_files(
        const base::Uuid& id, const std::filesystem::path& destination) {
        (void)id;
        (void)destination;
        return {};
    }
};

}  // namespace quillo::core
