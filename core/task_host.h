#pragma once
// Internal to the manager. The threads of the manager's own tasks (engine tasks, video tasks,
// retry re-queues, schedule passes): each task gets a thread of its own, because an engine task
// lives as long as its download. A thread that has finished is joined by the next spawn, and
// close() refuses new tasks and joins every thread that is left, so no task outlives its
// manager and none is ever detached.
//
// Thread-safe. close() must not be called from one of the host's own tasks.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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
    ~TaskHost() { close(); }

    // Starts `task` on a new thread; false (and nothing started, `task` dropped) once the host
    // is closed or when the thread cannot be created.
    bool spawn(std::move_only_function<void()> task);

    // Refuses new tasks, then waits for every running one.
    void close();

    // Threads not yet joined, finished ones included.
    std::size_t threads() const;

  private:
    void reap_locked();

    const ThreadStarter start_thread_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::thread> threads_;
    std::vector<std::uint64_t> finished_;
    std::uint64_t next_id_ = 0;
    bool closed_ = false;
};

}  // namespace quillo::core
