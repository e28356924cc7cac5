/*
 * Implements the engine's sink for one download: plan, checkpoint and finalization writes go to
 * the store, each through an entry into the manager link that fails with an I/O error once the
 * manager is gone. The partial path from the saved plan is kept under the sink's mutex so that the
 * later finalization record can carry it.
 */
#include "core/sink.h"

#include <string>
#include <string_view>

#include "core/manager.h"

namespace quillo::core {
namespace {

// The store's text, after what could not be saved: a failure of the store reaches the user as
// the download's failure, where "database error" alone would not say what was lost.
std::expected<void, engine::IoError> as_io(store::StoreResult<void> result, std::string_view what) {
    if (!result) {
        return std::unexpected(
            engine::IoError{std::string(what) + ": " + store::store_error_text(result.error())});
    }
    return {};
}

engine::IoError manager_gone() {
    return engine::IoError{"the download manager has shut down"};
}

}  // namespace

ManagerSink::ManagerSink(DownloadManager& manager, const base::Uuid& id)
    : link_(manager.link()), id_(id) {}

std::expected<void, engine::IoError> ManagerSink::persist_plan(const engine::DownloadPlan& plan) {
    {
        std::lock_guard lock(mutex_);
        partial_path_ = plan.partial_path;
    }
    auto inside = link_->enter();
    if (!inside) {
        return std::unexpected(manager_gone());
    }
    const store::PlanRecord record{.name = plan.name,
                                   .final_url = plan.final_url,
                                   .partial_path = plan.partial_path,
                                   .total_bytes = plan.total_bytes,
                                   .strong_etag = plan.strong_etag,
                                   .segments = plan.segments};
    return as_io(inside->manager().store->save_plan(id_, record), "cannot save the download plan");
}

std::expected<void, engine::IoError> ManagerSink::persist_progress(
    const std::vector<store::Segment>& segments) {
    auto inside = link_->enter();
    if (!inside) {
        return std::unexpected(manager_gone());
    }
    return as_io(inside->manager().store->save_progress(id_, segments), "cannot save progress");
}

std::expected<void, engine::IoError> ManagerSink::persist_finalizing(
    const std::filesystem::path& final_path) {
    std::filesystem::path partial;
    {
        std::lock_guard lock(mutex_);
        partial = partial_path_.value_or(std::filesystem::path{});
    }
    auto inside = link_->enter();
    if (!inside) {
        return std::unexpected(manager_gone());
    }
    auto recorded = as_io(inside->manager().store->begin_finalization(id_, partial, final_path),
                          "cannot record the move to the final name");
    // Finalizing is broadcast only after the record is stored; a failed record sends nothing and
    // returns its error.
    if (recorded) {
        send_state_change(inside->manager(), id_, store::DownloadState::Finalizing);
    }
    return recorded;
}

}  // namespace quillo::core
