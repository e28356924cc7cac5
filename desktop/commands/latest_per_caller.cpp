/*
 * Gives each call a ticket whose stop token fires when the same caller begins a newer call, or
 * when the outer token does. begin records the newest generation and stop source per caller and
 * stops the entry it replaces. A ticket's destructor removes the caller's entry only while that
 * entry still holds the ticket's generation, so an older call that ends late never erases a newer
 * one.
 */
#include "desktop/commands/latest_per_caller.h"

#include <utility>

namespace quillo::desktop::commands {

LatestPerCaller::Ticket::Ticket(LatestPerCaller* owner, std::string caller,
                                std::uint64_t generation, std::stop_source source,
                                std::stop_token outer)
    : owner_(owner),
      caller_(std::move(caller)),
      generation_(generation),
      source_(std::move(source)) {
    // Links the outer token to this ticket's source, so a stop requested on the outer token also
    // stops this call.
    outer_.emplace(std::move(outer), source_);
}

LatestPerCaller::Ticket::~Ticket() {
    // The link to the outer token is dropped before the ticket leaves the map.
    outer_.reset();
    // Calls without a caller were never entered in the map, so there is nothing to leave.
    if (!caller_.empty()) {
        owner_->leave(caller_, generation_);
    }
}

std::unique_ptr<LatestPerCaller::Ticket> LatestPerCaller::begin(const std::string& caller,
                                                                std::stop_token outer) {
    std::stop_source source;
    std::uint64_t generation = 0;
    std::optional<std::stop_source> earlier;
    if (!caller.empty()) {
        std::lock_guard lock(mutex_);
        // Each named call gets a new generation. Unnamed calls keep 0, which is never compared.
        generation = next_generation_++;
        auto [it, made] = latest_.try_emplace(caller, Latest{generation, source});
        if (!made) {
            // The replaced entry's source is kept and stopped only after the lock is released.
            earlier = std::exchange(it->second, Latest{generation, source}).source;
        }
    }
    if (earlier) {
        earlier->request_stop();
    }
    return std::unique_ptr<Ticket>(
        new Ticket(this, caller, generation, std::move(source), std::move(outer)));
}

void LatestPerCaller::leave(const std::string& caller, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (auto it = latest_.find(caller);
        it != latest_.end() && it->second.generation == generation) {
        latest_.erase(it);
    }
}

}  // namespace quillo::desktop::commands
