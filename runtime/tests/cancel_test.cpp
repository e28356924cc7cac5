/*
 * Tests that copies of a CancellationToken share one state, that cancelling a parent reaches its
 * children and grandchildren but cancelling a child reaches neither its parent nor its siblings,
 * and that a child made from a cancelled parent starts cancelled. Further tests cover a condition
 * wait woken through a child's stop token, a parent cancel racing a child's destruction, and a
 * StopLink forwarding stops only while it lives.
 */
#include "runtime/cancel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillo::runtime {
namespace {

TEST(CancellationToken, CopiesShareOneState) {
    CancellationToken token;
    const CancellationToken copy = token;
    EXPECT_FALSE(copy.is_cancelled());
    token.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_TRUE(copy.token().stop_requested());
    token.cancel();  // idempotent
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
    CancellationToken parent;
    const CancellationToken child = parent.child();
    const CancellationToken grandchild = child.child();
    const CancellationToken sibling = parent.child();

    // Cancelling one child must leave the parent and the other child untouched.
    sibling.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    parent.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
}

TEST(CancellationToken, ChildOfCancelledParentStartsCancelled) {
    CancellationToken parent;
    parent.cancel();
    EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, CancelWakesConditionWaitAtOnce) {
    CancellationToken token;
    std::mutex mutex;
    std::condition_variable_any cv;
    bool woke = false;
    std::jthread waiter([&] {
        std::unique_lock lock(mutex);
        // The predicate never holds, so only the stop token can end this wait; without it join
        // would hang.
        cv.wait(lock, token.child().token(), [] { return false; });
        woke = true;
    });
    token.cancel();
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(CancellationToken, ParentCancelRacingChildDestruction) {
    // Repeated so that the cancel and the child's destruction meet in many interleavings.
    for (int i = 0; i < 500; ++i) {
        CancellationToken parent;
        auto child = std::make_unique<CancellationToken>(parent.child());
        std::jthread canceller([&] { parent.cancel(); });
        child.reset();
        canceller.join();
        EXPECT_TRUE(parent.is_cancelled());
    }
}

TEST(StopLink, ForwardsWhileAliveOnly) {
    std::stop_source from;
    std::stop_source kept;
    std::stop_source dropped;
    const StopLink keep(from.get_token(), kept);
    { const StopLink drop(from.get_token(), dropped); }
    from.request_stop();
    EXPECT_TRUE(kept.stop_requested());
    EXPECT_FALSE(dropped.stop_requested());

    std::stop_source late;
    // `from` is already stopped, so the link forwards at construction.
    const StopLink already(from.get_token(), late);
    EXPECT_TRUE(late.stop_requested());
}

}  // namespace
}  // namespace quillo::runtime
