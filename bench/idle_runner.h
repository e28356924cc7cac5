#pragma once
// The benchmarks' stand-in for the engine: a started download runs until it is stopped, so
// that the queue stays full and nothing is fetched.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>

#include "core/manager.h"

namespace quillo::bench {

inline std::expected<engine::DownloadOutcome, engine::DownloadError> idle_runner(
    std::shared_ptr<const engine::Engine>, engine::DownloadJob,
    std::shared_ptr<engine::DownloadSink>, std::shared_ptr<engine::TransferProgress>,
    runtime::CancellationToken cancel) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait(lock, cancel.token(), [] { return false; });
    return std::unexpected(engine::DownloadError::Canceled{});
}

}  // namespace quillo::bench
