#include "runtime/cancel.h"

#include <optional>

namespace quillo::runtime {

struct CancellationToken::State {
    struct ForwardStop {
        std::stop_source target;
        void operator()() const noexcept { target.request_stop(); }
    };

    std::stop_source source;
    // Declared after `source`: destroyed first, so the parent never forwards into a dead source.
    std::optional<std::stop_callback<ForwardStop>> parent_link;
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
    auto state = std::make_shared<State>();
    state->parent_link.emplace(state_->source.get_token(), State::ForwardStop{state->source});
    return CancellationToken(std::move(state));
}

}  // namespace quillo::runtime
