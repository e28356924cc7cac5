#pragma once
// The long lane: threads for jobs that spend their life waiting rather than computing (on a
// child process, the network, another program, a lock that another job holds). Not a
// TaskGroup, whose owner takes each task's result and joins it: these jobs are answered on
// their own, on a bounded number of threads, and one of them may stop the lane and go on.
//
// BOUNDS. Up to `max_threads` jobs run at once, each on a thread of its own, so that a job
// does not queue behind a long one while threads are free. A job spawned into a Group runs
// only while fewer than the group's `at_once` jobs of that group run. A job that may not run
// yet waits its turn, in the order of spawning and without a thread, while jobs of other
// groups pass it by; a job that ends hands its thread on to the first waiting job that may run.
// However many jobs come, the lane never holds more than `max_threads` threads.
//
// STOPPING. Each job gets a stop token of its own. stop_others() requests it for every running
// job but the caller's own, drops the waiting jobs unrun and refuses new ones until resume(): a
// job that stops the lane (an update that is about to restart the program) goes on, the others
// end. close() stops every job for good and waits until all have ended. The deadline form
// waits only until its deadline: a job that has not ended by then is left behind, nothing waits
// for it any more, and its thread ends by itself once the job returns.
//
// THREADS. Every function may be called from any thread, also from inside one of the jobs,
// except the close functions and the destructor, which wait for the jobs and so must not run
// inside one.

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/clock.h"

namespace quillo::runtime {

class LongLane {
  public:
    using Job = std::move_only_function<void(std::stop_token)>;

    // Jobs spawned with the same name run at most `at_once` at a time.
    struct Group {
        std::string_view name;
        std::size_t at_once = 1;
    };

    static constexpr std::size_t default_max_threads = 16;

    explicit LongLane(std::size_t max_threads = default_max_threads);
    LongLane(const LongLane&) = delete;
    LongLane& operator=(const LongLane&) = delete;
    // close(), apart from the jobs left behind by an earlier close with a deadline.
    ~LongLane();

    // Runs the job on a thread as soon as it may. False when the lane is stopped or closed, or
    // no thread could be made: the job is then dropped unrun, on the calling thread.
    bool spawn(Job job);
    bool spawn(Group group, Job job);

    // Asks every running job but the caller's own to end, drops the waiting ones and refuses
    // new ones until resume().
    void stop_others();
    // Accepts jobs again unless the lane was closed.
    void resume();
    // Stops for good, then waits until every job has ended and joins their threads.
    void close();
    // The same, waiting until `clock` reaches `deadline` at most; whether every job ended. The
    // jobs still running then are left behind.
    bool close(const base::Clock& clock, base::Clock::SteadyTime deadline);

    // Waits until no job runs or waits but the caller's own (when the caller is one), or until
    // `clock` reaches `deadline`; whether none does.
    bool wait_idle(const base::Clock& clock, base::Clock::SteadyTime deadline);
    std::size_t running() const;
    std::size_t waiting() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillo::runtime
