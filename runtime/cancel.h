#pragma once
// Cancellation of a running operation. A token is shared by copying: every copy cancels and
// observes the same state. Waits take `token()` and wake as soon as it is cancelled.
//
// A child is cancelled with its parent (and can be cancelled on its own without touching the
// parent): the manager cancels a download, and the download's own child tokens for its workers
// follow.
//
// Every "stop this when that stops" is a StopLink, so the forwarding and its lifetime are
// written once: the stop is forwarded for as long as the link lives, and never after.

#include <memory>
#include <stop_token>

namespace quillo::runtime {

// Requests a stop of `target` when `from` is stopped (at once if it already is), until the
// link is destroyed. The link holds its own handle on the target's state, so the target's
// source may be dropped first. Not movable: the callback it registers has a fixed address.
// Destroying it while `from` is being stopped on another thread waits for that forward to end.
class StopLink {
  public:
    StopLink(std::stop_token from, std::stop_source target)
        : forward_(std::move(from), Forward{std::move(target)}) {}
    StopLink(const StopLink&) = delete;
    StopLink& operator=(const StopLink&) = delete;

  private:
    struct Forward {
        std::stop_source target;
        void operator()() const noexcept { target.request_stop(); }
    };
    std::stop_callback<Forward> forward_;
};

class CancellationToken {
  public:
    CancellationToken();

    // Idempotent; safe from any thread, including from inside a stop callback.
    void cancel() const;
    bool is_cancelled() const;
    std::stop_token token() const;

    // A new token that is cancelled when this one is (at once if it already is).
    CancellationToken child() const;
    // The same, for a parent that is a bare stop token (a job's or a caller's).
    static CancellationToken child_of(std::stop_token parent);

  private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace quillo::runtime
