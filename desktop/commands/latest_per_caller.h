#pragma once
// One running call per caller, for a command whose newer call makes the older one pointless:
// the video dialog probes its link after every pause in typing, and an answer for a link that
// has since been replaced is dropped by the page, so the older run only holds a tool process
// and a thread. A call that begins ends the same caller's earlier one through its stop token.
//
// THREADS. Any thread; the lock is held only for the map operations, never while a token is
// stopped.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/cancel.h"

namespace quillo::desktop::commands {

class LatestPerCaller {
  public:
    // The stop token of one call, requested when the same caller begins another call or when
    // the call's own token (a quitting program) is. Leaves the caller's place when dropped.
    class Ticket {
      public:
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();
        std::stop_token token() const { return source_.get_token(); }

      private:
        friend class LatestPerCaller;
        Ticket(LatestPerCaller* owner, std::string caller, std::uint64_t generation,
               std::stop_source source, std::stop_token outer);

        LatestPerCaller* owner_;
        std::string caller_;
        std::uint64_t generation_;
        std::stop_source source_;
        std::optional<runtime::StopLink> outer_;
    };

    // Must outlive its tickets. A call without a caller (empty) ends no other call.
    [[nodiscard]] std::unique_ptr<Ticket> begin(const std::string& caller, std::stop_token outer);

  private:
    struct Latest {
        std::uint64_t generation;
        std::stop_source source;
    };
    void leave(const std::string& caller, std::uint64_t generation);

    std::mutex mutex_;
    std::uint64_t next_generation_ = 0;
    std::map<std::string, Latest, std::less<>> latest_;
};

}  // namespace quillo::desktop::commands
