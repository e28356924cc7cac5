#pragma once
// The manager's DownloadSink: what an engine task makes durable goes to the store through it.
// One per engine task, shared by the task and its writer thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/uuid.h"
#include "engine/plan.h"
#include "engine/sink.h"

namespace quillo::core {

class DownloadManager;
class ManagerLink;

// Each write reaches the manager through its link: a task let go by a manager that is gone
// gets an I/O error instead.
class ManagerSink final : public engine::DownloadSink {
  public:
    ManagerSink(DownloadManager& manager, const base::Uuid& id);

    // Remembers the partial file, then saves the plan and its segments.
    std::expected<void, engine::IoError> persist_plan(const engine::DownloadPlan& plan) override;
    // Called on the writer thread at every checkpoint.
    std::expected<void, engine::IoError> persist_progress(
        const std::vector<store::Segment>& segments) override;
    // Records the move with the remembered partial file (empty when no plan was saved), then
    // broadcasts finalizing.
    std::expected<void, engine::IoError> persist_finalizing(
        const std::filesystem::path& final_path) override;

  private:
    const std::shared_ptr<ManagerLink> link_;
    const base::Uuid id_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> partial_path_;
};

}  // namespace quillo::core
