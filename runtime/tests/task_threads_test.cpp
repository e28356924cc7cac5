#include "runtime/task_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>

#include "runtime/tests/budget.h"
#include "test/support/sandbox.h"

namespace quillo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::within_budget;

// Blocks until its stop token fires; counts how many are waiting.
struct Waiter {
    std::atomic<int>& waiting;
    void operator()(std::stop_token stop) const {
        ++waiting;
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        cv.wait(lock, stop, [] { return false; });
        --waiting;
    }
};

// Notes whether it ran; its destruction is counted either way.
struct Noting {
    std::shared_ptr<std::atomic<int>> ran;
    std::shared_ptr<int> alive;
    void operator()(std::stop_token) const { ++*ran; }
};

// However many jobs wait, a new one starts at once; stop ends them all and refuses new ones
// until resume, and close joins.
TEST(TaskThreads, EveryJobRunsAtOnceAndStopEndsThem) {
    within_budget(10s, "task threads", [] {
        std::atomic<int> waiting{0};
        TaskThreads lane;
        for (int i = 0; i < 12; ++i) {
            ASSERT_TRUE(lane.spawn(Waiter{waiting}));
        }
        ASSERT_TRUE(test::wait_for([&] { return waiting == 12; }));
        EXPECT_EQ(lane.running(), 12u);

        lane.stop();
        ASSERT_TRUE(test::wait_for([&] { return lane.running() == 0; }));
        EXPECT_EQ(waiting, 0);
        auto ran = std::make_shared<std::atomic<int>>(0);
        auto alive = std::make_shared<int>();
        EXPECT_FALSE(lane.spawn(Noting{ran, alive}));
        // Dropped unrun, before spawn returned.
        EXPECT_EQ(alive.use_count(), 1);
        EXPECT_EQ(*ran, 0);

        lane.resume();
        ASSERT_TRUE(lane.spawn(Waiter{waiting}));
        ASSERT_TRUE(test::wait_for([&] { return waiting == 1; }));
        lane.close();
        EXPECT_EQ(waiting, 0);
        EXPECT_EQ(lane.running(), 0u);
        lane.resume();
        EXPECT_FALSE(lane.spawn(Noting{ran, alive}));
    });
}

// A job that waits for the lane to go idle does not wait for itself; the wait ends at its
// deadline while another job runs.
TEST(TaskThreads, WaitingForIdleLeavesOutTheCallersOwnJob) {
    base::FakeClock clock;
    within_budget(10s, "idle wait", [&] {
        std::atomic<int> waiting{0};
        TaskThreads lane;
        std::latch idle_seen(1);
        ASSERT_TRUE(lane.spawn([&](std::stop_token) {
            EXPECT_TRUE(lane.wait_idle(clock, clock.steady_now()));
            idle_seen.count_down();
        }));
        idle_seen.wait();

        ASSERT_TRUE(lane.spawn(Waiter{waiting}));
        ASSERT_TRUE(test::wait_for([&] { return waiting == 1; }));
        std::atomic<bool> idle{true};
        std::jthread caller([&] { idle = lane.wait_idle(clock, clock.steady_now() + 5s); });
        ASSERT_TRUE(test::wait_for([&] { return clock.sleepers() == 1; }));
        clock.advance(5s);
        caller.join();
        EXPECT_FALSE(idle);
        lane.stop();
        EXPECT_TRUE(lane.wait_idle(clock, base::Clock::SteadyTime::max()));
    });
}

// A job that stops the lane (an update about to restart the program) goes on: the others end
// and waiting for them is over, while its own token stays clear; close still ends it.
TEST(TaskThreads, AJobThatStopsTheLaneGoesOnAndTheOthersEnd) {
    base::FakeClock clock;
    within_budget(10s, "stop from a job", [&] {
        std::atomic<int> waiting{0};
        TaskThreads lane;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(lane.spawn(Waiter{waiting}));
        }
        ASSERT_TRUE(test::wait_for([&] { return waiting == 3; }));
        std::atomic<bool> others_ended{false};
        std::atomic<bool> own_stopped{true};
        std::latch stopped(1);
        ASSERT_TRUE(lane.spawn([&](std::stop_token stop) {
            lane.stop();
            others_ended = lane.wait_idle(clock, base::Clock::SteadyTime::max());
            own_stopped = stop.stop_requested();
            stopped.count_down();
            Waiter{waiting}(stop);
        }));
        stopped.wait();
        EXPECT_TRUE(others_ended);
        EXPECT_FALSE(own_stopped);
        ASSERT_TRUE(test::wait_for([&] { return waiting == 1; }));
        lane.close();
        EXPECT_EQ(waiting, 0);
    });
}

}  // namespace
}  // namespace quillo::runtime
