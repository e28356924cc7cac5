/*
 * Tests the runtime's counting semaphore. It checks that permits come back when released or
 * dropped, that waiters get permits in the order they asked, and that a cancelled acquire leaves
 * the queue without taking a permit. It also checks that a grant racing a cancel never loses a
 * permit. The tests read state through available() and waiting(), and they order threads by
 * polling waiting() with test::wait_for instead of sleeping.
 */
#include "runtime/semaphore.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "runtime/tests/budget.h"
#include "test/support/sandbox.h"

namespace quillo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::within_budget;

TEST(Semaphore, PermitsGoBackWhenDropped) {
    Semaphore semaphore(2);
    {
        auto a = semaphore.acquire({});
        // One permit is still free here, so the non-blocking acquire succeeds.
        auto b = semaphore.try_acquire();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(semaphore.available(), 0u);
        // Both permits are held, so try_acquire gives an empty result instead of blocking.
        EXPECT_FALSE(semaphore.try_acquire());
        // Releasing early returns the permit at once. Dropping b later must not return it a second
        // time: the count ends at 2, not 3.
        b->release();
        EXPECT_EQ(semaphore.available(), 1u);
    }
    EXPECT_EQ(semaphore.available(), 2u);
}

TEST(Semaphore, WaitersAreServedInTheOrderTheyAsked) {
    constexpr int kWaiters = 8;
    Semaphore semaphore(1);
    within_budget(20s, "semaphore queue", [&] {
        auto held = semaphore.acquire({});
        std::mutex order_mutex;
        std::vector<int> order;
        std::vector<std::jthread> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            // Each waiter records its index only after its acquire returns. Its permit is dropped
            // when the lambda ends, which hands the single permit to the next waiter in line.
            waiters.emplace_back([&, i] {
                auto permit = semaphore.acquire({});
                ASSERT_TRUE(permit);
                std::lock_guard lock(order_mutex);
                order.push_back(i);
            });
            // Queue them one after the other so that the asking order is known.
            ASSERT_TRUE(test::wait_for([&] { return semaphore.waiting() == std::size_t(i) + 1; }));
        }
        // A newcomer does not overtake the queue even when a permit comes free.
        held->release();
        // Clearing the vector joins every jthread, so order is complete before it is compared.
        waiters.clear();
        std::vector<int> expected(kWaiters);
        for (int i = 0; i < kWaiters; ++i) {
            expected[i] = i;
        }
        EXPECT_EQ(order, expected);
        // After the last waiter drops its permit, the single permit is back with the semaphore.
        EXPECT_EQ(semaphore.available(), 1u);
    });
}

TEST(Semaphore, CancelledAcquireLeavesTheQueueAndTheNextOneGetsThePermit) {
    Semaphore semaphore(1);
    within_budget(10s, "cancelled acquire", [&] {
        auto held = semaphore.acquire({});
        std::stop_source cancel_first;
        std::jthread first(
            [&] { EXPECT_EQ(semaphore.acquire(cancel_first.get_token()).error(), Canceled{}); });
        ASSERT_TRUE(test::wait_for([&] { return semaphore.waiting() == 1; }));
        std::jthread second([&] { EXPECT_TRUE(semaphore.acquire({})); });
        ASSERT_TRUE(test::wait_for([&] { return semaphore.waiting() == 2; }));
        cancel_first.request_stop();
        // Joining first ensures its cancelled acquire has returned before the queue length is
        // read; going from 2 to 1 shows the entry was removed.
        first.join();
        EXPECT_EQ(semaphore.waiting(), 1u);
        held->release();
        // The second waiter gets the permit that held gives up, then drops it when its lambda
        // returns.
        second.join();
        EXPECT_EQ(semaphore.available(), 1u);
    });
}

TEST(Semaphore, GrantRacingCancelLosesNoPermit) {
    within_budget(60s, "grant and cancel race", [] {
        // Repeated because release and request_stop land close enough to race in only some rounds.
        for (int round = 0; round < 300; ++round) {
            Semaphore semaphore(1);
            auto held = semaphore.acquire({});
            std::stop_source cancel;
            std::jthread waiter([&] {
                auto permit = semaphore.acquire(cancel.get_token());
                (void)permit;  // granted or not, nothing may stay taken
            });
            ASSERT_TRUE(test::wait_for([&] { return semaphore.waiting() == 1; }));
            // The stop runs on its own thread, concurrently with the release below, so either the
            // grant or the cancel may reach the waiter first.
            std::jthread canceller([&] { cancel.request_stop(); });
            held->release();
            canceller.join();
            waiter.join();
            // Whichever side won, the permit must end up free: either the waiter got it and
            // dropped it, or the cancel left it with the semaphore.
            ASSERT_EQ(semaphore.available(), 1u) << "round " << round;
            ASSERT_EQ(semaphore.waiting(), 0u);
        }
    });
}

}  // namespace
}  // namespace quillo::runtime
