#pragma once
// Internal to the manager. The threads of the manager's own tasks (engine tasks, video tasks,
// retry re-queues, schedule passes): each task gets a thread of its own, because an engine task
// lives as long as its download. A thread that has finished is joined by the next spawn.
// close() refuses new tasks and joins every thread that ends by the deadline; a thread still
// running then is let go (detached), so a task that ignores its cancellation cannot hold up
// quit. Such a thread keeps only its own task and the host's bookkeeping alive: what it needs
// of the manager it must reach through the manager's link (manager_link.h).
//
// Thread-safe. close() must not be called from one of the host's own tasks.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace quillo::core {

class TaskHost {
  public:
    // Starts the thread that runs `body`; throws std::system_error when the system refuses,
    // as the std::thread constructor does.
    using ThreadStarter = std::function<std::thread(std::move_only_function<void()> body)>;

    // Empty: std::thread.
    explicit TaskHost(ThreadStarter start_thread = nullptr);
    TaskHost(const TaskHost&) = delete;
    TaskHost& operator=(const TaskHost&) = delete;
    // Unless closed before, waits for every task without a limit.
    ~TaskHost();

    // Starts `task` on a new thread; false (and nothing started, `task` dropped) once the host
    // is closed or when the thread cannot be created.
    bool spawn(std::move_only_function<void()> task);

    // Refuses new tasks, then waits for the running ones until `clock` reaches `deadline`.
    // Returns how many were still running then; their threads are let go.
    std::size_t close(const base::Clock& clock, base::Clock::SteadyTime deadline);

    // Threads not yet joined, finished ones included.
    std::size_t threads() const;

  private:
    // Shared with every thread, which outlives the host when it is let go.
    struct State {
        std::mutex mutex;
        std::condition_variable_any finished_cv;
        std::map<std::uint64_t, std::thread> threads;
        std::vector<std::uint64_t> finished;
        std::size_t running = 0;
        std::uint64_t next_id = 0;
        bool closed = false;
    };

    static void reap_locked(State& state);

    const ThreadStarter start_thread_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillo::core
