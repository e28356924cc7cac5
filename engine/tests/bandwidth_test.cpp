/*
 * Checks the token bucket's refill, cap and debt arithmetic, and the rate limiter that paces
 * downloads by their own rate and a global one while sharing the global rate by weight. Most tests
 * run the limiter over a fake clock. An Acquirer waits on its own thread. The test waits until
 * that thread sleeps on the clock or its tokens reach a value, then steps the clock and reads the
 * entry back through inspect. Virtual times here grow by bytes divided by weight, with weights 1,
 * 2 and 4 for the three priorities; the last test uses real time and threads and checks only a
 * wide ratio.
 */
#include "engine/bandwidth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "base/clock.h"
#include "runtime/tests/budget.h"
#include "test/support/sandbox.h"

namespace quillo::engine {
namespace {

using namespace std::chrono_literals;
using runtime::testing::within_budget;

// Priority levels as register_download takes them; the tests below show weights of 1, 2 and 4 for
// them.
constexpr std::uint8_t kLow = 0;
constexpr std::uint8_t kNormal = 1;
constexpr std::uint8_t kHigh = 2;

// Every case fits a cap of a tenth of a second's bytes, never under 65,536: 655,360 / 10 lands
// exactly on that floor, and 10,485,760 / 10 gives 1,048,576.
TEST(TokenBucket, BurstCap) {
    struct Case {
        std::uint64_t rate;
        double cap;
    };
    const Case cases[] = {{100'000, 65'536}, {655'360, 65'536}, {10'485'760, 1'048'576}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(TokenBucket::cap(c.rate), c.cap) << c.rate;
    }
}

TEST(TokenBucket, RefillsUpToTheCapAndWaitsOffItsDebt) {
    const auto t0 = base::Clock::SteadyTime{} + 1h;
    TokenBucket bucket(100'000, t0);
    // Ten seconds at 100,000 per second would bring 1,000,000 tokens; the refill stops at the cap
    // of 65,536.
    bucket.refill(t0 + 10s);
    EXPECT_DOUBLE_EQ(bucket.tokens(), 65'536);
    // Charging more than is held leaves a debt, 65,536 − 100,000 = −34,464, and paying it off at
    // 100,000 per second takes 0.34464 s.
    bucket.charge(100'000);
    EXPECT_DOUBLE_EQ(bucket.tokens(), -34'464);
    EXPECT_EQ(bucket.debt_wait(), std::chrono::nanoseconds(344'640'000));
    bucket.refill(t0);  // time running backwards adds nothing
    EXPECT_DOUBLE_EQ(bucket.tokens(), -34'464);

    bucket.set_rate(1'000'000, t0);  // a debt stays a debt under the new rate
    EXPECT_DOUBLE_EQ(bucket.tokens(), -34'464);
    // The same debt at ten times the rate takes a tenth of the wait.
    EXPECT_EQ(bucket.debt_wait(), std::chrono::nanoseconds(34'464'000));
    bucket.set_rate(0, t0);  // 0 is no rate: the debt is gone
    EXPECT_EQ(bucket.rate(), std::nullopt);
    EXPECT_DOUBLE_EQ(bucket.tokens(), 0);
    // With no rate a charge leaves the bucket at 0 and there is never a wait.
    bucket.charge(1'000);
    EXPECT_DOUBLE_EQ(bucket.tokens(), 0);
    EXPECT_EQ(bucket.debt_wait(), std::nullopt);
}

// A worker that acquires on its own thread, so that the test can step the fake clock.
struct Acquirer {
    // The thread is declared last, so result and done exist before its body runs; destroying the
    // Acquirer stops and joins the thread first, and a stop ends its wait as Canceled.
    Acquirer(const std::shared_ptr<BandwidthHandle>& handle, std::uint64_t bytes)
        : thread([this, handle, bytes](std::stop_token stop) {
              result = wait_for_bandwidth(handle, bytes, stop);
              done = true;
          }) {}
    std::expected<void, DownloadError> result;
    std::atomic<bool> done{false};
    std::jthread thread;
};

class LimiterTest : public ::testing::Test {
  protected:
    // The limiter reads time from the fixture's fake clock, so nothing it paces moves until the
    // test advances it.
    void create(std::optional<std::uint64_t> global) {
        limiter = RateLimiter::create(global, clock);
    }
    RateLimiter::EntryView view(const std::shared_ptr<BandwidthHandle>& handle) const {
        // value() requires that the handle still has an entry in the limiter.
        return limiter->inspect(*handle).value();
    }
    // Until the entry's tokens read `expected`: the waiting worker has made its pass.
    bool tokens_reach(const std::shared_ptr<BandwidthHandle>& handle, double expected) const {
        return test::wait_for(
            [&] { return std::abs(limiter->inspect(*handle)->tokens - expected) < 1e-6; });
    }
    // Counts threads asleep on the fake clock; waiting for the count tells the test a worker is
    // blocked before it steps time.
    bool sleepers(std::size_t n) const {
        return test::wait_for([&] { return clock.sleepers() == n; });
    }

    base::FakeClock clock;
    std::shared_ptr<RateLimiter> limiter;
};

TEST_F(LimiterTest, WithoutLimitsNothingWaitsButVirtualTimeGrows) {
    create(std::nullopt);
    auto normal = register_download(limiter, std::nullopt, kNormal);
    auto high = register_download(limiter, std::nullopt, kHigh);
    within_budget(10s, "unlimited acquisitions", [&] {
        // A zero-byte request moves nothing.
        EXPECT_TRUE(wait_for_bandwidth(normal, 0, {}));
        EXPECT_DOUBLE_EQ(view(normal).virtual_time, 0);
        EXPECT_TRUE(wait_for_bandwidth(normal, 100'000, {}));
        EXPECT_TRUE(wait_for_bandwidth(high, 100'000, {}));
    });
    // 100,000 bytes at weight 2 add 50,000 to the normal download's virtual time; the high one's
    // 100,000 at weight 4 add 25,000.
    EXPECT_DOUBLE_EQ(view(normal).virtual_time, 50'000);
    EXPECT_DOUBLE_EQ(view(high).virtual_time, 50'000 + 25'000);  // entered at the clock
    EXPECT_DOUBLE_EQ(limiter->virtual_clock(), 75'000);
    EXPECT_DOUBLE_EQ(view(normal).tokens, 0);
    EXPECT_EQ(view(normal).active, 0u);
    EXPECT_EQ(normal->waited_nanos(), 0u);
}

TEST_F(LimiterTest, RateZeroIsNoRate) {
    // 0 given at creation, per download or later all mean unlimited and read back as nullopt.
    create(0);
    EXPECT_EQ(limiter->get_global_rate(), std::nullopt);
    auto handle = register_download(limiter, 0, kNormal);
    EXPECT_EQ(view(handle).rate, std::nullopt);
    limiter->set_global_rate(5'000);
    EXPECT_EQ(limiter->get_global_rate(), 5'000u);
    limiter->set_global_rate(0);
    EXPECT_EQ(limiter->get_global_rate(), std::nullopt);
    within_budget(10s, "rate 0", [&] { EXPECT_TRUE(wait_for_bandwidth(handle, 1'000'000, {})); });
}

TEST_F(LimiterTest, RequestIsChargedInPiecesEachWaitingOffThePreviousDebt) {
    create(std::nullopt);
    auto handle = register_download(limiter, 100'000, kNormal);
    within_budget(10s, "paced pieces", [&] {
        Acquirer worker(handle, 40'000);
        // A fresh bucket lets the first piece through at once; the second waits about
        // 16,384 / 100,000 s.
        ASSERT_TRUE(tokens_reach(handle, -16'384));
        ASSERT_TRUE(sleepers(1));
        // The second piece needs 16,384 tokens at 100,000 per second, 163.84 ms, so at 163 ms it
        // is still 0.84 ms short.
        clock.advance(163ms);
        EXPECT_FALSE(test::wait_for([&] { return worker.done.load(); }, 20ms));
        EXPECT_DOUBLE_EQ(view(handle).tokens, -16'384);  // still before its deadline
        clock.advance(1ms);
        // At 164 ms 16,400 tokens have come in: the debt is paid with 16 to spare, and the next
        // 16,384 are charged against them.
        ASSERT_TRUE(tokens_reach(handle, 16 - 16'384.0));  // second piece of 16,384
        // Another 164 ms repays the second piece with 16 more to spare, so 32 are in hand when the
        // final 40,000 − 32,768 bytes are charged.
        clock.advance(164ms);
        worker.thread.join();
        EXPECT_TRUE(worker.result);
    });
    EXPECT_NEAR(view(handle).tokens, 32 - 7'232.0, 1e-6);  // the last piece is 7,232 bytes
    // All 40,000 bytes at weight 2.
    EXPECT_DOUBLE_EQ(view(handle).virtual_time, 20'000);
    EXPECT_EQ(view(handle).active, 0u);
    // Only time spent asleep counts: two waits of 164 ms.
    EXPECT_EQ(handle->waited_nanos(), std::chrono::nanoseconds(328ms).count());
}

TEST_F(LimiterTest, RaisingTheRateWakesTheWaiterWhichUsesTheNewRate) {
    create(std::nullopt);
    auto handle = register_download(limiter, 1'000, kNormal);
    within_budget(10s, "raised rate", [&] {
        ASSERT_TRUE(wait_for_bandwidth(handle, 16'384, {}));
        Acquirer worker(handle, 16'384);  // would wait 16.4 s at the old rate
        ASSERT_TRUE(sleepers(1));
        // The sleeper is woken and sleeps again for 16,384 / 10,000,000 s, about 1.6 ms, so a 2 ms
        // step lets it through.
        set_download_rate(*handle, 10'000'000);
        ASSERT_TRUE(sleepers(1));
        clock.advance(2ms);
        worker.thread.join();
        EXPECT_TRUE(worker.result);
    });
}

TEST_F(LimiterTest, RemovingTheRateClearsTheDebtAndLetsTheWaiterThrough) {
    create(std::nullopt);
    auto handle = register_download(limiter, 1'000, kNormal);
    within_budget(10s, "removed rate", [&] {
        ASSERT_TRUE(wait_for_bandwidth(handle, 16'384, {}));
        Acquirer worker(handle, 16'384);
        ASSERT_TRUE(sleepers(1));
        // Removing the rate drops the debt with it, so the sleeper passes without any time going
        // by.
        set_download_rate(*handle, std::nullopt);
        worker.thread.join();  // no clock step needed
        EXPECT_TRUE(worker.result);
    });
    EXPECT_DOUBLE_EQ(view(handle).tokens, 0);
}

TEST_F(LimiterTest, RemovingTheGlobalRateLetsEveryWaiterThrough) {
    create(100'000);
    auto a = register_download(limiter, std::nullopt, kNormal);
    auto b = register_download(limiter, std::nullopt, kNormal);
    within_budget(10s, "removed global rate", [&] {
        // Both downloads are unlimited on their own; this charge leaves the global bucket in debt,
        // so both acquirers below sleep on it.
        ASSERT_TRUE(wait_for_bandwidth(a, 16'384, {}));
        Acquirer first(a, 16'384);
        Acquirer second(b, 16'384);
        ASSERT_TRUE(sleepers(2));
        limiter->set_global_rate(std::nullopt);
        first.thread.join();
        second.thread.join();
        EXPECT_TRUE(first.result && second.result);
    });
}

TEST_F(LimiterTest, CancelDuringAWaitChargesNothingForTheUnfinishedPiece) {
    create(std::nullopt);
    auto handle = register_download(limiter, 100'000, kNormal);
    within_budget(10s, "cancelled acquisition", [&] {
        Acquirer worker(handle, 40'000);
        ASSERT_TRUE(tokens_reach(handle, -16'384));
        ASSERT_TRUE(sleepers(1));
        EXPECT_EQ(view(handle).active, 1u);
        // Stopping the thread's token ends the sleep before the second piece is charged.
        worker.thread.request_stop();
        worker.thread.join();
        EXPECT_EQ(worker.result, std::unexpected(DownloadError(DownloadError::Canceled{})));
    });
    // The first piece stays charged; the second never was.
    EXPECT_DOUBLE_EQ(view(handle).tokens, -16'384);
    // Only the first 16,384 bytes moved the virtual time, at weight 2.
    EXPECT_DOUBLE_EQ(view(handle).virtual_time, 8'192);
    EXPECT_EQ(view(handle).active, 0u);
}

TEST_F(LimiterTest, WithoutAHandleNothingIsLimitedEvenWhenCancelled) {
    std::stop_source cancelled;
    cancelled.request_stop();
    // A null handle returns success at once without looking at the stop token.
    EXPECT_TRUE(wait_for_bandwidth(nullptr, 1'000'000, cancelled.get_token()));
}

TEST_F(LimiterTest, DownloadBehindInTheFairShareGoesFirst) {
    create(100'000);
    auto high = register_download(limiter, std::nullopt, kHigh);
    auto low = register_download(limiter, std::nullopt, kLow);
    within_budget(10s, "fair share order", [&] {
        ASSERT_TRUE(wait_for_bandwidth(high, 16'384, {}));  // global debt
        auto a = std::make_unique<Acquirer>(high, 16'384);
        auto b = std::make_unique<Acquirer>(low, 16'384);
        ASSERT_TRUE(sleepers(2));
        // Both entered at the same virtual time; whichever is charged first is then ahead.
        clock.advance(200ms);
        ASSERT_TRUE(test::wait_for([&] { return a->done || b->done; }));
        ASSERT_TRUE(sleepers(1));
        const bool high_first = a->done;
        auto& ahead = high_first ? high : low;
        auto& behind = high_first ? b : a;
        // The one ahead asks again while the one behind still waits, so both sleep on the global
        // bucket.
        auto again = std::make_unique<Acquirer>(ahead, 16'384);
        ASSERT_TRUE(sleepers(2));
        // With the debt repaid, the one behind is served first whoever looks first.
        clock.advance(200ms);
        // Each 200 ms adds 20,000 global tokens: the first step repaid the 16,384 debt with 3,616
        // over, one piece left −12,768, and this step brings 7,232, enough for one waiter.
        ASSERT_TRUE(test::wait_for([&] { return behind->done.load(); }));
        // That charge leaves the bucket at −9,152, so the second asker still waits.
        EXPECT_FALSE(again->done);
        // A full second brings 100,000 tokens, more than the remaining debt.
        clock.advance(1s);
        again->thread.join();
    });
}

TEST_F(LimiterTest, DownloadHeldBackByItsOwnLimitDoesNotSlowOthers) {
    create(std::nullopt);
    auto fast = register_download(limiter, std::nullopt, kHigh);
    auto capped = register_download(limiter, 1'000, kNormal);
    within_budget(10s, "own limit in debt", [&] {
        // 16,384 bytes at the capped download's own 1,000 per second leave it in a debt of its
        // own.
        ASSERT_TRUE(wait_for_bandwidth(capped, 16'384, {}));
        Acquirer waiting(capped, 16'384);  // active from here on, and in debt of its own
        ASSERT_TRUE(sleepers(1));
        ASSERT_TRUE(wait_for_bandwidth(fast, 163'840, {}));  // now far ahead in virtual time
        limiter->set_global_rate(1'000'000);
        // The capped worker is still asleep on its own bucket after the global rate is set.
        ASSERT_TRUE(sleepers(1));
        ASSERT_LT(view(capped).virtual_time, view(fast).virtual_time);
        ASSERT_EQ(view(capped).active, 1u);
        // Fast is ahead and capped is active and behind, yet fast is not held back, since capped
        // can move only when its own bucket allows.
        Acquirer through(fast, 16'384);
        through.thread.join();  // no fairness wait: the clock never moves
        EXPECT_TRUE(through.result);
    });
}

TEST_F(LimiterTest, IdleDownloadReentersAtTheVirtualClock) {
    create(std::nullopt);
    auto busy = register_download(limiter, std::nullopt, kNormal);
    auto idle = register_download(limiter, std::nullopt, kNormal);
    ASSERT_TRUE(wait_for_bandwidth(busy, 1'000'000, {}));
    ASSERT_TRUE(wait_for_bandwidth(idle, 16'384, {}));
    // Busy's 1,000,000 bytes at weight 2 moved the virtual clock to 500,000; idle, never charged
    // before, starts there rather than at 0 and adds 16,384 / 2.
    EXPECT_DOUBLE_EQ(view(idle).virtual_time, 500'000 + 8'192);
}

TEST_F(LimiterTest, PriorityChangeSetsTheWeightAndDroppingTheHandleRemovesTheEntry) {
    create(std::nullopt);
    auto handle = register_download(limiter, std::nullopt, kLow);
    EXPECT_DOUBLE_EQ(view(handle).weight, 1.0);
    set_download_priority(*handle, kHigh);
    EXPECT_DOUBLE_EQ(view(handle).weight, 4.0);
    // The entry lives as long as any handle to it: dropping one of two copies keeps it, dropping
    // the last removes it.
    auto copy = handle;
    handle.reset();
    EXPECT_EQ(limiter->downloads(), 1u);
    copy.reset();
    EXPECT_EQ(limiter->downloads(), 0u);
}

// A download paced outside the limiter gets its weight's part of the global rate, counted
// over every registered download; without a global rate there is nothing to share.
TEST_F(LimiterTest, GlobalShareFollowsTheWeights) {
    create(std::nullopt);
    auto video = register_download(limiter, std::nullopt, kNormal);
    EXPECT_EQ(limiter->global_share(*video), std::nullopt);
    limiter->set_global_rate(70'000);
    EXPECT_EQ(limiter->global_share(*video), 70'000u);
    auto high = register_download(limiter, std::nullopt, kHigh);
    auto low = register_download(limiter, 5'000, kLow);
    EXPECT_EQ(limiter->global_share(*video), 20'000u);  // 2 of 2 + 4 + 1
    EXPECT_EQ(limiter->global_share(*high), 40'000u);
    // 1/7 of 1 byte per second would be 0 if rounded down; the share stays at 1.
    limiter->set_global_rate(1);
    EXPECT_EQ(limiter->global_share(*low), 1u);  // never 0, which would mean no limit
}

// Real time, real threads: under a global rate a high and a low download share it about
// 4 : 1. The bounds are wide so that a loaded machine cannot make it flaky.
TEST(RateLimiterShare, HighAndLowShareTheGlobalRateAboutFourToOne) {
    auto limiter = RateLimiter::create(4'000'000);
    auto high = register_download(limiter, std::nullopt, kHigh);
    auto low = register_download(limiter, std::nullopt, kLow);
    std::atomic<std::uint64_t> high_bytes{0};
    std::atomic<std::uint64_t> low_bytes{0};
    within_budget(60s, "shared rate", [&] {
        // Declared before the workers so it outlives them; each worker's loop ends when a wait
        // fails after the stop.
        std::stop_source stop;
        {
            // Leaving this scope joins the four threads after the stop, so the byte counts are
            // final when read.
            std::vector<std::jthread> workers;
            for (int i = 0; i < 2; ++i) {
                // Two threads per download, each taking 16,384 bytes per pass.
                for (auto [handle, bytes] : {std::pair{high, &high_bytes}, {low, &low_bytes}}) {
                    workers.emplace_back([&stop, handle, bytes] {
                        while (wait_for_bandwidth(handle, 16'384, stop.get_token())) {
                            bytes->fetch_add(16'384);
                        }
                    });
                }
            }
            const auto deadline = std::chrono::steady_clock::now() + 2s;
            // Waits out two seconds of real time; the 3 s limit only bounds the wait.
            test::wait_for([&] { return std::chrono::steady_clock::now() >= deadline; }, 3s);
            stop.request_stop();
        }
    });
    ASSERT_GT(low_bytes.load(), 0u);
    // With weights 4 and 1 the ideal ratio is 4; the bounds leave room for a loaded machine.
    const double ratio = static_cast<double>(high_bytes) / static_cast<double>(low_bytes);
    EXPECT_GT(ratio, 2.5) << high_bytes << " : " << low_bytes;
    EXPECT_LT(ratio, 7.0) << high_bytes << " : " << low_bytes;
}

}  // namespace
}  // namespace quillo::engine
