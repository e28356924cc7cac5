/*
 * Stands in for the engine's persistence in tests. persist_plan and persist_progress append what
 * they receive under one mutex, and the accessors return copies under the same lock, so a test can
 * read while engine threads still write. persist_progress fails only after fail_from_now, while
 * persist_finalizing records nothing and always succeeds.
 */
#pragma once
// A DownloadSink for tests: records every plan and checkpoint it is given and fails on request.

#include <mutex>
#include <optional>
#include <vector>

#include "engine/plan.h"
#include "engine/sink.h"

namespace quillo::engine {

class FakeSink final : public DownloadSink {
  public:
    std::expected<void, IoError> persist_plan(const DownloadPlan& plan) override {
        std::lock_guard lock(mutex_);
        // Keeps only the size, the segments and the strong ETag.
        plans_.push_back({plan.total_bytes, plan.segments, plan.strong_etag});
        return {};
    }
    std::expected<void, IoError> persist_progress(
        const std::vector<store::Segment>& rows) override {
        std::lock_guard lock(mutex_);
        // Recorded before the failure check, so a rejected checkpoint still shows up in
        // checkpoints().
        checkpoints_.push_back(rows);
        if (fail_) {
            return std::unexpected(IoError{"database is locked"});
        }
        return {};
    }
    std::expected<void, IoError> persist_finalizing(const std::filesystem::path&) override {
        return {};
    }

    void fail_from_now() {
        std::lock_guard lock(mutex_);
        fail_ = true;
    }
    std::vector<std::vector<store::Segment>> checkpoints() const {
        std::lock_guard lock(mutex_);
        return checkpoints_;
    }
    // What each persist_plan call saw of the plan.
    struct SavedPlanView {
        std::optional<std::uint64_t> total_bytes;
        std::vector<store::Segment> segments;
        std::optional<std::string> strong_etag;
    };
    std::vector<SavedPlanView> plans() const {
        std::lock_guard lock(mutex_);
        return plans_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::vector<store::Segment>> checkpoints_;
    std::vector<SavedPlanView> plans_;
    bool fail_ = false;
};

}  // namespace quillo::engine
