/*
 * Every change writes the store first and returns the store's error untouched, so nothing in
 * memory moves unless the write succeeded. Only then does it reach live downloads. The schedule
 * works through a pump pass or stop requests, the download count through the atomic max_active and
 * a pump pass, and priority and rate through the running entry's bandwidth handle, touched under
 * the running_map lock.
 */
#include "core/live_changes.h"

#include <string>
#include <vector>

#include "core/control.h"
#include "core/queue.h"
#include "core/settings.h"

namespace quillo::core {

std::expected<void, ManagerError> store_schedule(DownloadManager& manager,
                                                 const Schedule& schedule) {
    if (auto written =
            from_store(manager.store->set_setting(key_schedule, format_schedule(schedule)));
        !written) {
        return written;
    }
    apply_schedule(manager);
    return {};
}

void apply_schedule(DownloadManager& manager) {
    if (schedule_open(*manager.store, manager.clock)) {
        pump_queue(manager);
        return;
    }
    // Ids are copied out under the running_map lock and the stops are requested after it is
    // released, because request_stop takes that same non-recursive mutex itself and would deadlock
    // inside the scope.
    std::vector<base::Uuid> running;
    {
        auto lock = lock_running(manager);
        for (const auto& [id, entry] : manager.running_map.entries) {
            running.push_back(id);
        }
    }
    for (const base::Uuid& id : running) {
        (void)request_stop(manager, id, StopIntent::Schedule);
    }
}

std::expected<void, ManagerError> store_max_active(DownloadManager& manager, std::uint64_t n) {
    // A stored 0 would start nothing, so it is raised: store_max_active(manager, 0) writes "1".
    if (n == 0) {
        n = 1;
    }
    if (auto written =
            from_store(manager.store->set_setting(key_max_active_files, std::to_string(n)));
        !written) {
        return written;
    }
    // After the graceful stop the count stays 0 for good: the program is about to exit or
    // restart, and a download started now would be cut off. The stored value counts next time.
    std::uint64_t current = manager.max_active.load();
    // compare_exchange_weak reloads current on each failure, so the loop ends either once n is in
    // place or once another thread has set 0, which is then kept.
    while (current != 0 && !manager.max_active.compare_exchange_weak(current, n)) {
    }
    pump_queue(manager);
    return {};
}

std::expected<void, ManagerError> apply_priority(DownloadManager& manager, const base::Uuid& id,
                                                 store::Priority priority) {
    if (auto written = from_store(manager.store->update_priority(id, priority)); !written) {
        return written;
    }
    // The lock is held while the entry is used, so it cannot leave running_map in between; a
    // download that is not running, or has no bandwidth handle, gets only the store write.
    auto lock = lock_running(manager);
    if (auto it = manager.running_map.entries.find(id);
        it != manager.running_map.entries.end() && it->second.bandwidth) {
        // The priority's number is narrowed to eight bits for the engine's weight.
        engine::set_download_priority(*it->second.bandwidth,
                                      static_cast<std::uint8_t>(store::priority_number(priority)));
    }
    return {};
}

std::expected<void, ManagerError> apply_file_limit(DownloadManager& manager, const base::Uuid& id,
                                                   std::optional<std::uint64_t> limit) {
    if (auto written = from_store(manager.store->update_rate_limit(id, limit)); !written) {
        return written;
    }
    auto lock = lock_running(manager);
    if (auto it = manager.running_map.entries.find(id);
        it != manager.running_map.entries.end() && it->second.bandwidth) {
        engine::set_download_rate(*it->second.bandwidth, limit);
    }
    return {};
}

}  // namespace quillo::core
