#pragma once
// Cancellation of a running operation. A token is shared by copying: every copy cancels and
// observes the same state. Waits take `token()` and wake as soon as it is cancelled.
//
// A child is cancelled with its parent (and can be cancelled on its own without touching the
// parent): the manager cancels a download, and the download's own child tokens for its workers
// follow.

#include <memory>
#include <stop_token>

namespace quillo::runtime {

class CancellationToken {
  public:
    CancellationToken();

    // Idempotent; safe from any thread, including from inside a stop callback.
    void cancel() const;
    bool is_cancelled() const;
    std::stop_token token() const;

    // A new token that is cancelled when this one is (at once if it already is).
    CancellationToken child() const;

  private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace quillo::runtime
