/*
 * Downloads a tool installation's checksum list and its verified tool files through the
 * installation's own engine, and turns the engine's errors into the user's messages. run is the
 * single entry to the engine: it ties the download to the installation's stop token and turns
 * thrown exceptions into Io errors. fetch_checksum_list runs it on the caller's thread and reads
 * the file back as text. download_verified_tool runs it on a thread of its own; the caller waits
 * on a condition variable with a deadline and samples the shared TransferProgress each time the
 * wait times out. The download thread hands its one result over under the mutex.
 */
#include "desktop/media/verified_download.h"

#include <sys/xattr.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "desktop/media/tool_folders.h"
#include "engine/download.h"
#include "engine/finish.h"
#include "platform/file.h"
#include "runtime/cancel.h"
#include "runtime/timed_wait.h"

namespace quillo::desktop::media {

namespace fs = std::filesystem;

namespace {

using DownloadResult = std::expected<engine::DownloadOutcome, engine::DownloadError>;

DownloadResult run(const InstallEngine& install, std::string_view link, const fs::path& folder,
                   std::optional<std::string> sha256,
                   std::shared_ptr<engine::TransferProgress> progress) {
    // A child of install.stop, so stopping the installation cancels this download as well.
    const auto cancel = runtime::CancellationToken::child_of(install.stop);
    try {
        return engine::run_download(
            install.engine,
            engine::DownloadJob{
                .url = std::string(link), .dest_dir = folder, .expected_sha256 = std::move(sha256)},
            // These downloads are the installation's alone: nothing of them is kept anywhere.
            std::make_shared<engine::NothingStored>(), std::move(progress), cancel);
    } catch (const std::exception& e) {
        // Anything the engine throws becomes an ordinary error, so neither caller needs a try
        // block of its own.
        return std::unexpected(engine::DownloadError::Io{e.what()});
    }
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
    platform::FileSystem& files = platform::system_file_system();
    auto file = files.open_read(path);
    if (!file) {
        return std::unexpected(platform::to_string(file.error()));
    }
    std::string text;
    // The read offset is the length read so far, so each read continues where the last one ended;
    // a read of zero bytes ends the loop at the end of the file.
    char buffer[64 * 1024];
    for (;;) {
        auto got = (*file)->read_at(std::as_writable_bytes(std::span(buffer)), text.size());
        if (!got) {
            return std::unexpected(platform::to_string(got.error()));
        }
        if (*got == 0) {
            break;
        }
        text.append(buffer, *got);
    }
    if (!base::is_valid_utf8(text)) {
        return std::unexpected(std::string("the checksum list is not valid UTF-8 text"));
    }
    return text;
}

InstallProgress sample(std::string_view stage, const engine::TransferProgress& progress) {
    // A relaxed load is enough here: the sample is for display and need not be ordered with any
    // other write.
    return {std::string(stage), progress.received.load(std::memory_order_relaxed),
            progress.known_total(), std::nullopt};
}

}  // namespace

Json to_json(const InstallProgress& progress) {
    Json out = Json::object();
    out["stage"] = progress.stage;
    out["received"] = progress.received;
    // An unknown total and the absence of a message both become JSON null, never 0 or "".
    out["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
    out["message"] = progress.message ? Json(*progress.message) : Json(nullptr);
    return out;
}

std::expected<std::string, std::string> fetch_checksum_list(const InstallEngine& install,
                                                            std::string_view link,
                                                            const fs::path& step_folder) {
    if (auto made = detail::make_folders(step_folder); !made) {
        return std::unexpected(made.error());
    }
    // A fresh progress object that nobody reads, because the list's progress is not shown.
    auto done =
        run(install, link, step_folder, std::nullopt, std::make_shared<engine::TransferProgress>());
    if (!done) {
        return std::unexpected("could not reach the download server: " +
                               engine::format_download_error(done.error()));
    }
    // The downloaded file stays where it is; only its text is returned.
    return read_text(done->final_path);
}

std::expected<fs::path, std::string> download_verified_tool(
    const InstallEngine& install, std::string_view link, const fs::path& step_folder,
    std::string_view sha256, std::string_view stage, const ProgressCallback& on_progress) {
    if (auto made = detail::make_folders(step_folder); !made) {
        return std::unexpected(made.error());
    }
    // These four are shared with the download thread: `progress` through its atomics, and `result`
    // only under `mutex`.
    const auto progress = std::make_shared<engine::TransferProgress>();
    std::mutex mutex;
    std::condition_variable_any ended;
    std::optional<DownloadResult> result;
    try {
        // The lambda takes its captures by reference. The jthread is joined when it leaves this
        // scope, and that only happens once `result` is set, so the locals outlive the thread.
        std::jthread download([&] {
            DownloadResult outcome = run(install, link, step_folder, std::string(sha256), progress);
            {
                std::lock_guard lock(mutex);
                result = std::move(outcome);
            }
            ended.notify_all();
        });
        const base::Clock& clock = *install.clock;
        std::unique_lock lock(mutex);
        for (;;) {
            // The deadline is counted from now, after the last callback has returned, so a slow
            // callback stretches the gap between samples. With a callback taking 50 ms, the
            // samples come at about 300, 650 and 1000 ms.
            const auto due = runtime::deadline_after(clock.steady_now(), progress_sample_period);
            if (runtime::wait_until(clock, ended, lock, {}, due,
                                    [&] { return result.has_value(); })) {
                break;
            }
            // The callback runs without the lock, so the download thread can store its result
            // meanwhile instead of blocking on the mutex.
            lock.unlock();
            on_progress(sample(stage, *progress));
            lock.lock();
        }
    } catch (const std::system_error& e) {
        // No thread for the download: nothing was started.
        return std::unexpected(std::string(stage) + " download failed: " + e.what());
    }
    // `result` always holds a value here, because the loop above only breaks once it does.
    if (!*result) {
        // The digest mismatch gets its own message; every other engine error keeps the engine's
        // text.
        if (result->error().is<engine::DownloadError::HashMismatch>()) {
            return std::unexpected(std::string(stage) +
                                   " failed its safety check (checksum mismatch); try again later");
        }
        return std::unexpected(std::string(stage) + " download failed: " +
                               engine::format_download_error(result->error()));
    }
    const fs::path path = (*result)->final_path;
    // The tool is ours to run, not a file from the web to warn about.
    (void)::removexattr(path.c_str(), std::string(engine::origin_url_attribute).c_str());
    return path;
}

}  // namespace quillo::desktop::media
