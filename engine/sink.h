#pragma once
// How a running download makes its state durable without touching the store itself. The
// manager implements one sink per started download; the engine holds a shared reference.
//
// Thread-safe: persist_plan and persist_finalizing are called from the download's driver task,
// persist_progress from its writer thread. Each call returns once what it was given is durable,
// or with the store's failure as an IoError (its text is the store error's text); the caller
// decides what such a failure means.

#include <expected>
#include <filesystem>
#include <vector>

#include "engine/error.h"
#include "store/segment.h"

namespace quillo::engine {

struct DownloadPlan;

class DownloadSink {
  public:
    virtual ~DownloadSink() = default;

    // After the plan is made and before any range is fetched; on success the plan and its
    // segment rows are stored and the manager knows the partial file's path.
    [[nodiscard]] virtual std::expected<void, IoError> persist_plan(const DownloadPlan& plan) = 0;

    // At every checkpoint of the writer thread; on success the given segment rows are stored.
    [[nodiscard]] virtual std::expected<void, IoError> persist_progress(
        const std::vector<store::Segment>& segments) = 0;

    // Before the partial file is linked or moved to `final_path`; on success the download is
    // recorded as finalizing with that path.
    [[nodiscard]] virtual std::expected<void, IoError> persist_finalizing(
        const std::filesystem::path& final_path) = 0;
};

// For engine runs whose state nobody keeps (the video tools' own downloads and moves, the
// benchmarks): every call succeeds and stores nothing.
class NothingStored final : public DownloadSink {
  public:
    std::expected<void, IoError> persist_plan(const DownloadPlan&) override { return {}; }
    std::expected<void, IoError> persist_progress(const std::vector<store::Segment>&) override {
        return {};
    }
    std::expected<void, IoError> persist_finalizing(const std::filesystem::path&) override {
        return {};
    }
};

}  // namespace quillo::engine
