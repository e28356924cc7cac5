/*
 * Tests the runtime's task group, thread pool and timer service, plus shutdown races that mix them
 * with semaphores and bounded channels. TaskGroup results come out of next() as an outer wait
 * result holding an inner task result. The tests cover exceptions, timed waits on a FakeClock, and
 * cancellation by a parent token or by dropping the group. ThreadPool tests check that dropping
 * the pool fails queued jobs while a running job finishes. Timer tests step a FakeClock and poll
 * counters with test::wait_for, because callbacks run on the service's own thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "runtime/task_group.h"
#include "runtime/tests/budget.h"
#include "runtime/thread_pool.h"
#include "runtime/timer.h"
#include "test/support/sandbox.h"

namespace quillo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::within_budget;

TEST(TaskGroup, CollectsEveryResultThenReportsEmpty) {
    within_budget(10s, "task group", [] {
        TaskGroup<int> group;
        for (int i = 0; i < 5; ++i) {
            // Each task returns the square of its index; results arrive in completion order, hence
            // the multiset below.
            group.spawn([i](std::stop_token) { return i * i; });
        }
        std::multiset<int> results;
        for (int i = 0; i < 5; ++i) {
            // The outer value() is the wait succeeding, the inner value() is the task's own
            // result.
            results.insert(group.next({}).value().value());
        }
        EXPECT_EQ(results, (std::multiset<int>{0, 1, 4, 9, 16}));
        // Once all five results are taken, next reports Empty instead of blocking.
        EXPECT_EQ(group.next({}).error(), GroupWait::Empty);
        EXPECT_EQ(group.pending(), 0u);
    });
}

TEST(TaskGroup, AnEscapingExceptionBecomesAFailureResult) {
    TaskGroup<void> group;
    group.spawn([](std::stop_token) { throw std::runtime_error("disk on fire"); });
    // The exception's what() text comes back after a "task failed: " prefix.
    EXPECT_EQ(group.next({}).value().error().message, "task failed: disk on fire");
}

TEST(TaskGroup, NextUntilTimesOutOnFakeTimeAndStops) {
    base::FakeClock clock;
    within_budget(10s, "task group timed wait", [&] {
        BoundedChannel<int> gate(1);
        TaskGroup<int> group;
        // The task blocks on gate until a value is sent; value_or(-1) covers a receive ended by
        // stop.
        group.spawn([&](std::stop_token stop) { return gate.receive(stop).value_or(-1); });
        std::jthread waiter([&] {
            // The deadline is read inside the thread, so it is fixed only once the thread runs.
            EXPECT_EQ(group.next_until(clock, clock.steady_now() + 500ms, {}).error(),
                      GroupWait::TimedOut);
        });
        // Advancing before the waiter is asleep could move the clock before its deadline was
        // taken, leaving it to wait for a time that never comes.
        ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() == 1; }));
        clock.advance(500ms);
        waiter.join();
        // Timing out left the task running; sending 3 lets it finish, and an unlimited wait then
        // returns its result.
        ASSERT_TRUE(gate.send(3, {}));
        EXPECT_EQ(group.next_until(clock, SteadyTime::max(), {}).value().value(), 3);
    });
}

TEST(TaskGroup, DroppingTheGroupCancelsAndJoinsItsTasks) {
    within_budget(10s, "task group shutdown", [] {
        CancellationToken parent;
        std::atomic<int> ended{0};
        BoundedChannel<int> never(1);
        {
            // The group is tied to parent, but its tasks are stopped here only by the group's end
            // of scope.
            TaskGroup<void> group(parent);
            for (int i = 0; i < 4; ++i) {
                group.spawn([&](std::stop_token stop) {
                    (void)never.receive(stop);
                    ++ended;
                });
            }
        }
        // All four tasks returned before the scope ended, so dropping the group stopped their
        // tokens and joined them.
        EXPECT_EQ(ended, 4);
        // Dropping a group stops its own tasks without cancelling the parent token.
        EXPECT_FALSE(parent.is_cancelled());
    });
}

TEST(TaskGroup, CancellingTheParentStopsTheTasks) {
    within_budget(10s, "parent cancel", [] {
        CancellationToken parent;
        BoundedChannel<int> never(1);
        TaskGroup<bool> group(parent);
        group.spawn([&](std::stop_token stop) { return never.receive(stop).has_value(); });
        // Cancelling the parent reaches the task's stop_token, so receive ends without a value and
        // the task returns false.
        parent.cancel();
        EXPECT_EQ(group.next({}).value().value(), false);
        EXPECT_EQ(group.next({}).error(), GroupWait::Empty);
    });
}

TEST(ThreadPool, RunsJobsAndReportsFailures) {
    ThreadPool pool(2);
    auto sum = pool.spawn([] { return 2 + 3; });
    // The escaping exception becomes a failure result instead of ending the worker thread.
    auto failing = pool.spawn([]() -> int { throw std::runtime_error("bad"); });
    EXPECT_EQ(sum.wait().value(), 5);
    EXPECT_EQ(failing.wait().error().message, "task failed: bad");
}

TEST(ThreadPool, DroppedPoolFailsQueuedJobsAndLetsTheRunningOneFinish) {
    within_budget(10s, "thread pool shutdown", [] {
        BoundedChannel<int> gate(1);
        // Held in an optional so the pool can be destroyed mid-test with reset().
        std::optional<ThreadPool> pool(std::in_place, 1);
        std::atomic<bool> started{false};
        // With one worker, this job takes the only thread and blocks on gate, so the next job
        // stays queued.
        auto running = pool->spawn([&] {
            started = true;
            return gate.receive({}).value();
        });
        auto queued = pool->spawn([] { return 1; });
        ASSERT_TRUE(test::wait_for([&] { return started.load(); }));

        std::stop_source stop;
        stop.request_stop();
        // The token is already stopped, so this wait returns "task canceled" at once; the job
        // itself keeps running.
        EXPECT_EQ(running.wait(stop.get_token()).error(), task_canceled());

        // reset runs on another thread because the destructor joins the worker, which is still
        // blocked on gate.
        std::jthread dropper([&] { pool.reset(); });
        // The destructor fails queued jobs before joining workers, so queued becomes ready while
        // running is still blocked.
        ASSERT_TRUE(test::wait_for([&] { return queued.ready(); }));
        EXPECT_EQ(queued.wait().error(), task_canceled());
        EXPECT_FALSE(running.ready());
        // Sending 8 lets the running job finish, which lets the dropper's join return.
        ASSERT_TRUE(gate.send(8, {}));
        dropper.join();
        // The earlier cancelled wait did not take the result, so it is still there.
        EXPECT_EQ(running.wait().value(), 8);
    });
}

// A queued job's captures are released as it is failed, before the pool waits for its running
// jobs: a running job may be waiting for exactly that (a command's reply is given when its
// queued call is destroyed).
TEST(ThreadPool, AQueuedJobIsReleasedBeforeThePoolWaitsForTheRunningOne) {
    within_budget(10s, "thread pool shutdown", [] {
        std::optional<ThreadPool> pool(std::in_place, 1);
        std::atomic<bool> started{false};
        BoundedChannel<int> released(1);
        auto running = pool->spawn([&] {
            started = true;
            return released.receive({}).value();
        });
        ASSERT_TRUE(test::wait_for([&] { return started.load(); }));
        // Sends 5 on released when destroyed; the running job is waiting for exactly that value.
        struct SendsOnRelease {
            explicit SendsOnRelease(BoundedChannel<int>& c) : channel(c) {}
            ~SendsOnRelease() { (void)channel.send(5, {}); }
            BoundedChannel<int>& channel;
        };
        // The lambda holds the only shared_ptr to the guard, so the guard is destroyed when the
        // pool destroys this never-run job.
        auto queued =
            pool->spawn([guard = std::make_shared<SendsOnRelease>(released)] { return 1; });
        // If the queued job were not released before the worker join, the running job would never
        // receive 5 and reset would hang.
        pool.reset();
        EXPECT_EQ(queued.wait().error(), task_canceled());
        EXPECT_EQ(running.wait().value(), 5);
    });
}

TEST(TimerService, OneShotAndRepeatingTimersFollowTheFakeClock) {
    base::FakeClock clock;
    std::atomic<int> once{0};
    std::atomic<int> ticks{0};
    within_budget(10s, "timers", [&] {
        // All timing below follows the fake clock only, so each tick happens exactly when the test
        // advances it.
        TimerService timers(clock);
        timers.after(2s, [&] { ++once; });
        auto ticker = timers.every(
            1s, [&] { ++ticks; }, true);
        ASSERT_TRUE(test::wait_for([&] { return ticks == 1; }));  // the first tick is at once
        clock.advance(1s);
        ASSERT_TRUE(test::wait_for([&] { return ticks == 2; }));
        // At 1s the one-shot, due at 2s, has not fired yet.
        EXPECT_EQ(once, 0);
        clock.advance(1s);
        // At 2s the ticker's third run and the one-shot fall due together.
        ASSERT_TRUE(test::wait_for([&] { return ticks == 3 && once == 1; }));
        // A late tick is not repeated for every period it missed.
        clock.advance(10s);
        // After a 10s jump, the ticker runs once and its next due time is counted from the current
        // time.
        ASSERT_TRUE(test::wait_for([&] { return ticks == 4; }));
        ticker.cancel();
        clock.advance(5s);
        // The one-shot removed itself after running, and cancel removed the ticker.
        EXPECT_EQ(timers.scheduled(), 0u);
        EXPECT_EQ(ticks, 4);
        EXPECT_EQ(once, 1);
    });
}

TEST(TimerService, CancelWaitsForARunningCallback) {
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    BoundedChannel<int> gate(1);
    within_budget(10s, "cancel during callback", [&] {
        TimerService timers;
        // A zero delay makes the callback due at once on the service thread.
        auto timer = timers.after(0ms, [&] {
            inside = true;
            (void)gate.receive({});
            finished = true;
        });
        ASSERT_TRUE(test::wait_for([&] { return inside.load(); }));
        // The gate is opened from another thread because cancel below blocks until the callback
        // has returned.
        std::jthread release([&] { ASSERT_TRUE(gate.send(1, {})); });
        timer.cancel();
        // cancel returned only after the callback set finished.
        EXPECT_TRUE(finished);
    });
}

// Shutdown races, each repeated many times: a hang fails the run instead of blocking it.
TEST(ShutdownRace, ChannelClosedAndCancelledWhileBothEndsWait) {
    within_budget(60s, "channel shutdown race", [] {
        for (int round = 0; round < 300; ++round) {
            BoundedChannel<int> channel(1);
            CancellationToken cancel;
            std::jthread sender([&] {
                // Each loop ends only when its send or receive fails, so close or cancel must stop
                // both for the jthreads to join.
                while (channel.send(round, cancel.token())) {
                }
            });
            std::jthread receiver([&] {
                while (channel.receive(cancel.token())) {
                }
            });
            // Even rounds close the channel before cancelling and odd rounds only cancel; both
            // paths must end both loops.
            if (round % 2 == 0) {
                channel.close();
            }
            cancel.cancel();
        }
    });
}

TEST(ShutdownRace, TimerServiceDroppedWhileTimersFire) {
    within_budget(60s, "timer shutdown race", [] {
        for (int round = 0; round < 200; ++round) {
            std::atomic<int> fired{0};
            TimerService timers;
            for (int i = 0; i < 8; ++i) {
                // Delays of 0 to 70 microseconds on the real clock make timers fire while the
                // service is being destroyed.
                timers.after(std::chrono::microseconds(i * 10), [&] { ++fired; });
            }
            auto ticker = timers.every(
                std::chrono::microseconds(50), [&] { ++fired; }, true);
            // Some rounds cancel the ticker before the service is dropped, the others drop it with
            // the ticker still scheduled.
            if (round % 3 == 0) {
                ticker.cancel();
            }
        }
    });
}

TEST(ShutdownRace, TaskGroupDroppedWhileTasksContendForASemaphoreAndAChannel) {
    within_budget(60s, "task group shutdown race", [] {
        for (int round = 0; round < 100; ++round) {
            Semaphore slots(2);
            BoundedChannel<int> channel(4);
            TaskGroup<void> group;
            for (int i = 0; i < 6; ++i) {
                group.spawn([&](std::stop_token stop) {
                    // Each permit is held for one send and dropped at the end of the loop body; a
                    // stopped acquire ends the loop.
                    while (auto permit = slots.acquire(stop)) {
                        if (!channel.send(1, stop)) {
                            return;
                        }
                    }
                });
            }
            // A single receiver drains the channel, so senders can keep taking permits until stop.
            group.spawn([&](std::stop_token stop) {
                while (channel.receive(stop)) {
                }
            });
            // Even rounds wait briefly for a result so the group is dropped with tasks in motion;
            // odd rounds drop it at once.
            if (round % 2 == 0) {
                (void)group.next_until(base::system_clock(),
                                       base::system_clock().steady_now() + 1ms, {});
            }
        }
    });
}

}  // namespace
}  // namespace quillo::runtime
