/*
 * Each token points at a shared State whose stop source every copy cancels and observes; a child's
 * State also owns the StopLink that forwards its parent's stop into that source.
 */
#include "runtime/cancel.h"

#include <optional>

namespace quillo::runtime {

struct CancellationToken::State {
    std::stop_source source;
    // Declared after `source`: destroyed first, so the parent never forwards into a dead source.
    std::optional<StopLink> parent_link;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

void CancellationToken::cancel() const {
    state_->source.request_stop();
}

bool CancellationToken::is_cancelled() const {
    return state_->source.stop_requested();
}

std::stop_token CancellationToken::token() const {
    return state_->source.get_token();
}

CancellationToken CancellationToken::child() const {
    return child_of(state_->source.get_token());
}

CancellationToken CancellationToken::child_of(std::stop_token parent) {
    auto state = std::make_shared<State>();
    // The link is built after the source exists and holds a handle on it, so a parent that is
    // already stopped cancels the child before child_of returns.
    state->parent_link.emplace(std::move(parent), state->source);
    return CancellationToken(std::move(state));
}

}  // namespace quillo::runtime
