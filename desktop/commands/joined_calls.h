#pragma once
// Calls of a command that come while one of it runs and take its answer instead of running
// again: installing the video tools twice at once would fetch both tools twice, and the second
// would only replace the first's files with the same ones. A joining call waits without a
// thread of its own, so however many come, they cost nothing but their replies.
//
// THREADS. Any thread; the lock is held only for the map operations, never while a reply runs.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/answer.h"

namespace quillo::desktop::commands {

class JoinedCalls {
  public:
    using Waiter = std::move_only_function<void(const CommandAnswer&)>;

    // When a call of `name` runs, `waiter` gets its answer once it ends (true, `waiter` taken).
    // Otherwise the caller's call is now the one that runs (false) and must end with finish().
    bool join(std::string_view name, Waiter& waiter);
    // The running call of `name` ended: every call that joined it gets `answer`.
    void finish(std::string_view name, const CommandAnswer& answer);

  private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Waiter>, std::less<>> running_;
};

}  // namespace quillo::desktop::commands
