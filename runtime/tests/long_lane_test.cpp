#include "runtime/long_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "runtime/tests/budget.h"
#include "test/support/gate.h"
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
TEST(LongLane, EveryJobRunsAtOnceAndStopEndsThem) {
    within_budget(10s, "long lane", [] {
        std::atomic<int> waiting{0};
        LongLane lane;
        for (int i = 0; i < 12; ++i) {
            ASSERT_TRUE(lane.spawn(Waiter{waiting}));
        }
        ASSERT_TRUE(test::wait_for([&] { return waiting == 12; }));
        EXPECT_EQ(lane.running(), 12u);

        lane.stop_others();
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
TEST(LongLane, WaitingForIdleLeavesOutTheCallersOwnJob) {
    base::FakeClock clock;
    within_budget(10s, "idle wait", [&] {
        std::atomic<int> waiting{0};
        LongLane lane;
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
        lane.stop_others();
        EXPECT_TRUE(lane.wait_idle(clock, base::Clock::SteadyTime::max()));
    });
}

// A job that stops the lane (an update about to restart the program) goes on: the others end
// and waiting for them is over, while its own token stays clear; close still ends it.
TEST(LongLane, AJobThatStopsTheLaneGoesOnAndTheOthersEnd) {
    base::FakeClock clock;
    within_budget(10s, "stop from a job", [&] {
        std::atomic<int> waiting{0};
        LongLane lane;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(lane.spawn(Waiter{waiting}));
        }
        ASSERT_TRUE(test::wait_for([&] { return waiting == 3; }));
        std::atomic<bool> others_ended{false};
        std::atomic<bool> own_stopped{true};
        std::latch stopped(1);
        ASSERT_TRUE(lane.spawn([&](std::stop_token stop) {
            lane.stop_others();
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

// A job that waits at the gate, noting the order in which the jobs began.
struct AtGate {
    test::Gate& gate;
    std::mutex& mutex;
    std::vector<int>& order;
    int number;
    void operator()(std::stop_token) const {
        {
            std::lock_guard lock(mutex);
            order.push_back(number);
        }
        gate.pass();
    }
};

// However many jobs come, the lane holds at most its threads; the others wait their turn in
// order, each taking the thread of one that ended, and all of them run.
TEST(LongLane, AtMostItsThreadsRunAndTheRestWaitTheirTurn) {
    within_budget(10s, "bounded lane", [] {
        test::Gate gate;
        std::mutex mutex;
        std::vector<int> order;
        const std::size_t before = test::process_threads();
        {
            LongLane lane(3);
            for (int i = 0; i < 40; ++i) {
                ASSERT_TRUE(lane.spawn(AtGate{gate, mutex, order, i}));
            }
            ASSERT_TRUE(test::wait_for([&] { return gate.waiting() == 3; }));
            EXPECT_EQ(lane.running(), 3u);
            EXPECT_EQ(lane.waiting(), 37u);
            EXPECT_LE(test::process_threads(), before + 3);
            gate.open();
            ASSERT_TRUE(test::wait_for([&] { return gate.passed() == 40; }));
            EXPECT_EQ(gate.most(), 3);
        }
        // A joined thread can still be listed for a moment: the kernel wakes the joiner before
        // it takes the thread out of the process's list.
        EXPECT_TRUE(test::wait_for([&] { return test::process_threads() == before; }));

        // One thread shows the order of the turns.
        test::Gate one_by_one;
        order.clear();
        LongLane lane(1);
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(lane.spawn(AtGate{one_by_one, mutex, order, i}));
        }
        one_by_one.open();
        ASSERT_TRUE(test::wait_for([&] { return one_by_one.passed() == 10; }));
        std::vector<int> in_order(10);
        std::iota(in_order.begin(), in_order.end(), 0);
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, in_order);
    });
}

// A group's jobs run a few at a time while other jobs pass the waiting ones by; stop drops the
// jobs still waiting unrun.
TEST(LongLane, AGroupRunsAFewAtATimeAndOthersPassItsWaitingJobs) {
    within_budget(10s, "groups", [] {
        test::Gate openers_gate;
        test::Gate other_gate;
        std::mutex mutex;
        std::vector<int> order;
        LongLane lane;
        const LongLane::Group openers{"openers", 2};
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(lane.spawn(openers, AtGate{openers_gate, mutex, order, i}));
        }
        ASSERT_TRUE(lane.spawn(AtGate{other_gate, mutex, order, 6}));
        ASSERT_TRUE(test::wait_for(
            [&] { return openers_gate.waiting() == 2 && other_gate.waiting() == 1; }));
        EXPECT_EQ(lane.running(), 3u);
        EXPECT_EQ(lane.waiting(), 4u);

        auto ran = std::make_shared<std::atomic<int>>(0);
        auto alive = std::make_shared<int>();
        ASSERT_TRUE(lane.spawn(openers, Noting{ran, alive}));
        EXPECT_EQ(alive.use_count(), 2);
        lane.stop_others();
        EXPECT_EQ(lane.waiting(), 0u);
        EXPECT_EQ(alive.use_count(), 1);
        openers_gate.open();
        other_gate.open();
        lane.close();
        EXPECT_EQ(openers_gate.passed(), 2);
        EXPECT_EQ(openers_gate.most(), 2);
        EXPECT_EQ(other_gate.passed(), 1);
        EXPECT_EQ(*ran, 0);
    });
}

// A close with a deadline does not wait for a job that ignores its stop: it is left behind, the
// lane can go, and the job's thread ends by itself once the job returns.
TEST(LongLane, ACloseWithADeadlineLeavesAStubbornJobBehind) {
    base::FakeClock clock;
    within_budget(10s, "close with a deadline", [&] {
        std::atomic<int> waiting{0};
        std::latch release(1);
        std::atomic<bool> returned{false};
        const std::size_t before = test::process_threads();
        auto lane = std::make_unique<LongLane>();
        ASSERT_TRUE(lane->spawn([&](std::stop_token) {
            release.wait();
            returned = true;
        }));
        ASSERT_TRUE(lane->spawn(Waiter{waiting}));
        ASSERT_TRUE(test::wait_for([&] { return waiting == 1; }));

        std::atomic<bool> all_ended{true};
        std::jthread closer([&] { all_ended = lane->close(clock, clock.steady_now() + 3s); });
        ASSERT_TRUE(test::wait_for([&] { return waiting == 0 && clock.sleepers() == 1; }));
        clock.advance(3s);
        closer.join();
        EXPECT_FALSE(all_ended);
        EXPECT_EQ(lane->running(), 1u);
        lane.reset();

        release.count_down();
        ASSERT_TRUE(test::wait_for([&] { return returned && test::process_threads() == before; }));
    });
}

}  // namespace
}  // namespace quillo::runtime
