/*
 * Runs each named call once at a time and hands its answer to every call of the same name that
 * arrives meanwhile. join creates an entry with an empty waiter list for the first call of a name
 * and queues the waiter of each later call. finish removes the entry and replies to all queued
 * waiters after releasing the lock.
 */
#include "desktop/commands/joined_calls.h"

namespace quillo::desktop::commands {

bool JoinedCalls::join(std::string_view name, Waiter& waiter) {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(name); it != running_.end()) {
        it->second.push_back(std::move(waiter));
        return true;
    }
    running_.emplace(std::string(name), std::vector<Waiter>{});
    return false;
}

void JoinedCalls::finish(std::string_view name, const CommandAnswer& answer) {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        auto it = running_.find(name);
        if (it == running_.end()) {
            return;
        }
        // The list is moved out and the entry is erased under the lock, so a join that arrives
        // after this point starts a fresh run instead of joining one that has already ended.
        waiters = std::move(it->second);
        running_.erase(it);
    }
    for (Waiter& waiter : waiters) {
        waiter(answer);
    }
}

}  // namespace quillo::desktop::commands
