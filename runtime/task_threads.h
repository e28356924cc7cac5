#pragma once
// A thread for each job, for jobs that spend their life waiting rather than computing (on a
// child process, the network, another program, a lock that another job holds): none of them
// ever waits in a queue behind another, as it would on a pool of a few threads.
//
// Each job gets a stop token of its own. stop() requests it for every running job but the
// caller's own and refuses new ones until resume(): a job that stops the lane (an update that
// is about to restart the program) goes on, the others end. close() stops every job for good
// and joins every thread. A finished job's thread is joined when the next job starts, so a
// long-lived lane keeps no finished threads.
//
// THREADS. Every function may be called from any thread, also from inside one of the jobs,
// except close() and the destructor, which wait for the jobs and so must not run inside one.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace quillo::runtime {

class TaskThreads {
  public:
    using Job = std::move_only_function<void(std::stop_token)>;

    TaskThreads() = default;
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;
    ~TaskThreads();

    // Starts the job on a new thread. False when the lane is stopped or closed, or no thread
    // could be made: the job is then dropped unrun, on the calling thread.
    bool spawn(Job job);

    // Asks every running job but the caller's own to end and refuses new ones until resume().
    void stop();
    // Accepts jobs again unless the lane was closed.
    void resume();
    // Stops for good, then waits until every job has ended and joins their threads.
    void close();

    // Waits until no job runs but the caller's own (when the caller is one), or until `clock`
    // reaches `deadline`; whether none runs.
    bool wait_idle(const base::Clock& clock, base::Clock::SteadyTime deadline);
    std::size_t running() const;

  private:
    struct Running {
        std::thread thread;
        std::stop_source stop;
    };

    void finish(std::uint64_t id);
    std::size_t others_running() const;
    // The stop sources of the running jobs, the caller's own left out when `but_own`.
    std::vector<std::stop_source> stop_sources(bool but_own) const;

    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    bool stopped_ = false;
    bool closed_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Running> running_;
    // Threads whose job has ended, to be joined by the next spawn or by close().
    std::vector<std::thread> finished_;
};

}  // namespace quillo::runtime
