/*
 * Tests the bounded channel and the broadcast channel. For the bounded channel: order of delivery,
 * refusing sends after close while the values already queued are still delivered, holding a sender
 * while the channel is full, waking blocked waits on cancel and on close, and losing nothing under
 * many senders. For the broadcast channel: receivers see only what was sent after they subscribed,
 * a lagging receiver is told how much it missed, and the channel closes once the sender is gone.
 * Waits that could hang run under within_budget, and a wait_for that returns false after 50 ms
 * shows a thread is still blocked.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/broadcast.h"
#include "runtime/tests/budget.h"
#include "test/support/sandbox.h"

namespace quillo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::within_budget;

TEST(BoundedChannel, DeliversInOrderThenClosedAfterDraining) {
    BoundedChannel<int> channel(4);
    for (int i = 0; i < 3; ++i) {
        // The empty stop token cannot fire; capacity 4 takes all three sends without blocking.
        ASSERT_TRUE(channel.send(i, {}));
    }
    channel.close();
    EXPECT_EQ(channel.send(9, {}).error(), ChannelError::Closed);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(channel.receive({}).value(), i);
    }
    // Closed only appears once all three queued values have been read.
    EXPECT_EQ(channel.receive({}).error(), ChannelError::Closed);
}

TEST(BoundedChannel, FullChannelHoldsSenderUntilAPlaceFrees) {
    BoundedChannel<std::string> channel(1);
    ASSERT_TRUE(channel.send("first", {}));
    within_budget(10s, "sender on a full channel", [&] {
        std::atomic<bool> sent{false};
        std::jthread sender([&] {
            EXPECT_TRUE(channel.send("second", {}));
            sent = true;
        });
        // The sender is blocked for as long as the channel is full.
        EXPECT_FALSE(test::wait_for([&] { return sent.load(); }, 50ms));
        // Still 1: the sender's "second" has not entered the full channel.
        EXPECT_EQ(channel.size(), 1u);
        // Receiving frees the only place, which lets the blocked sender finish.
        EXPECT_EQ(channel.receive({}).value(), "first");
        sender.join();
        EXPECT_TRUE(sent);
        EXPECT_EQ(channel.receive({}).value(), "second");
    });
}

// Each wait below is shown to be blocked before it is woken: a wait that only looked at its
// stop token on entry would pass if the cancel or close came first.
TEST(BoundedChannel, CancelWakesBlockedSenderAndReceiver) {
    BoundedChannel<int> channel(1);
    ASSERT_TRUE(channel.send(1, {}));
    within_budget(10s, "cancelled channel waits", [&] {
        std::stop_source stop_send;
        std::atomic<bool> send_ended{false};
        std::jthread sender([&] {
            // The channel already holds 1 of its 1 places, so this send blocks until its own stop
            // fires.
            EXPECT_EQ(channel.send(2, stop_send.get_token()).error(), ChannelError::Canceled);
            send_ended = true;
        });
        EXPECT_FALSE(test::wait_for([&] { return send_ended.load(); }, 50ms));
        stop_send.request_stop();
        sender.join();

        // After this the channel is empty: the cancelled send left nothing behind, so the next
        // receive blocks.
        EXPECT_EQ(channel.receive({}).value(), 1);
        std::stop_source stop_receive;
        std::atomic<bool> receive_ended{false};
        std::jthread receiver([&] {
            EXPECT_EQ(channel.receive(stop_receive.get_token()).error(), ChannelError::Canceled);
            receive_ended = true;
        });
        EXPECT_FALSE(test::wait_for([&] { return receive_ended.load(); }, 50ms));
        // The receiver jthread is joined at the end of the scope, inside the budget.
        stop_receive.request_stop();
    });
}

TEST(BoundedChannel, CloseWakesBlockedReceiver) {
    BoundedChannel<int> channel(2);
    within_budget(10s, "receiver woken by close", [&] {
        std::atomic<bool> ended{false};
        std::jthread receiver([&] {
            // Nothing was ever sent, so the receive blocks until close and then reports Closed.
            EXPECT_EQ(channel.receive({}).error(), ChannelError::Closed);
            ended = true;
        });
        EXPECT_FALSE(test::wait_for([&] { return ended.load(); }, 50ms));
        channel.close();
    });
}

TEST(BoundedChannel, ManySendersOneReceiverLoseNothing) {
    BoundedChannel<int> channel(8);
    constexpr int kSenders = 4;
    constexpr int kEach = 2000;
    within_budget(30s, "many senders", [&] {
        std::vector<std::jthread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                for (int i = 0; i < kEach; ++i) {
                    // Each sender sends its own range: sender 2 sends 4000 to 5999.
                    ASSERT_TRUE(channel.send(s * kEach + i, {}));
                }
            });
        }
        std::vector<int> last(kSenders, -1);
        // Exactly 8000 receives; if one value were lost the last receive would block and trip the
        // budget.
        for (int n = 0; n < kSenders * kEach; ++n) {
            const int value = channel.receive({}).value();
            // Recovers the sender from the value, for example 4009 / 2000 = 2.
            const int sender = value / kEach;
            EXPECT_GT(value, last[sender]);  // each sender's messages stay in order
            last[sender] = value;
        }
    });
}

using Kind = BroadcastError::Kind;

TEST(Broadcast, ReceiverSeesOnlyWhatWasSentAfterItSubscribed) {
    BroadcastChannel<int> channel(8);
    // send returns how many receivers it reached.
    EXPECT_EQ(channel.send(1), 0u);  // nobody listens: dropped
    auto first = channel.subscribe();
    EXPECT_EQ(channel.send(2), 1u);
    auto second = channel.subscribe();
    EXPECT_EQ(channel.send(3), 2u);
    EXPECT_EQ(first.receive({}).value(), 2);
    EXPECT_EQ(first.receive({}).value(), 3);
    EXPECT_EQ(second.receive({}).value(), 3);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedThenGoesOnWithTheOldestHeld) {
    BroadcastChannel<int> channel(4);
    auto slow = channel.subscribe();
    auto fast = channel.subscribe();
    for (int i = 0; i < 10; ++i) {
        channel.send(i);
        EXPECT_EQ(fast.receive({}).value(), i);
    }
    // Capacity 4 keeps only 6 to 9 of the ten values, so the slow receiver missed 0 to 5, six
    // values, and then reads from 6.
    EXPECT_EQ(slow.receive({}).error(), (BroadcastError{Kind::Lagged, 6}));
    for (int i = 6; i < 10; ++i) {
        EXPECT_EQ(slow.receive({}).value(), i);
    }
}

TEST(Broadcast, ClosedAfterTheSenderIsGoneAndTheRestIsRead) {
    // Held in an optional so that the sender can be destroyed while the receiver lives on.
    std::optional<BroadcastChannel<int>> channel(std::in_place, 4);
    auto receiver = channel->subscribe();
    channel->send(7);
    channel.reset();
    // The value sent before the sender was dropped is still read before Closed.
    EXPECT_EQ(receiver.receive({}).value(), 7);
    EXPECT_EQ(receiver.receive({}).error().kind, Kind::Closed);
}

TEST(Broadcast, BlockedReceiveWakesOnSendCancelAndClose) {
    BroadcastChannel<int> channel(4);
    auto receiver = channel.subscribe();
    within_budget(10s, "broadcast receive", [&] {
        // Subscribed beforehand, so the receive gets 5 whether it starts before or after the send.
        std::jthread on_send([&] { EXPECT_EQ(receiver.receive({}).value(), 5); });
        channel.send(5);
        on_send.join();

        std::stop_source stop;
        std::atomic<bool> cancel_ended{false};
        std::jthread on_cancel([&] {
            EXPECT_EQ(receiver.receive(stop.get_token()).error().kind, Kind::Canceled);
            cancel_ended = true;
        });
        EXPECT_FALSE(test::wait_for([&] { return cancel_ended.load(); }, 50ms));
        stop.request_stop();
        on_cancel.join();

        std::atomic<bool> close_ended{false};
        std::jthread on_close([&] {
            EXPECT_EQ(receiver.receive({}).error().kind, Kind::Closed);
            close_ended = true;
        });
        EXPECT_FALSE(test::wait_for([&] { return close_ended.load(); }, 50ms));
        // Closing from the sending side wakes the blocked receive with Closed; on_close is joined
        // at the end of the scope.
        channel.close();
    });
}

}  // namespace
}  // namespace quillo::runtime
