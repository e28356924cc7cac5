#include "desktop/shell/progress_ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "desktop/shell/tests/events_fixture.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::shell::testing {
namespace {

using namespace std::chrono_literals;

base::Uuid uuid(std::uint8_t last) {
    base::Uuid::Bytes bytes{};
    bytes[15] = last;
    return base::Uuid(bytes);
}

RunningSample running(std::uint8_t id, std::uint64_t received,
                      std::optional<std::uint64_t> total = std::nullopt) {
    return {uuid(id), core::ProgressSnapshot{total, received, 4, false}};
}

TEST(SpeedSamplesTest, SmoothedSpeedRisesTowardsTheRateAndNeverGoesNegative) {
    SpeedSamples samples;
    const auto t0 = base::Clock::SteadyTime{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        std::uint64_t received;
        double speed;
    };
    // 1,000,000 bytes every 250 ms is 4,000,000 B/s; then a restart from zero adds nothing.
    const Step steps[] = {
        {0ms, 0, 0.0},
        {250ms, 1'000'000, 480'000.0},
        {500ms, 2'000'000, 902'400.0},
        {750ms, 0, 902'400.0 * 0.88},
        // Two samplings at the same instant: the floor of a millisecond, no division by zero.
        {750ms, 1'000, 902'400.0 * 0.88 + 0.12 * (1'000'000.0 - 902'400.0 * 0.88)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        const Json payload = samples.sample({running(1, step.received)}, t0 + step.at);
        EXPECT_NEAR(payload["items"][0]["speed"].get<double>(), step.speed, 1e-6);
        EXPECT_NEAR(payload["totalSpeed"].get<double>(), step.speed, 1e-6);
    }
}

TEST(SpeedSamplesTest, PayloadKeepsItsKeyOrderAndForgetsDownloadsThatLeft) {
    SpeedSamples samples;
    const auto t0 = base::Clock::SteadyTime{} + 1h;
    EXPECT_EQ(samples.sample({}, t0).dump(), R"({"items":[],"totalSpeed":0.0,"active":0})");

    (void)samples.sample({running(1, 0), running(2, 0, 18'446'744'073'709'551'615ull)}, t0);
    const Json both =
        samples.sample({running(1, 500), running(2, 1000, 18'446'744'073'709'551'615ull)},
                       t0 + 1s);
    EXPECT_EQ(both.dump(),
              R"({"items":[)"
              R"({"id":"00000000-0000-0000-0000-000000000001","received":"500","total":null,)"
              R"("speed":60.0,"workers":4,"http3":false,"waitingUntil":null},)"
              R"({"id":"00000000-0000-0000-0000-000000000002","received":"1000",)"
              R"("total":"18446744073709551615","speed":120.0,"workers":4,"http3":false,)"
              R"("waitingUntil":null}],)"
              R"("totalSpeed":180.0,"active":2})");

    // The first left; when it comes back its speed starts again from 0.
    const Json second = samples.sample({running(2, 2000)}, t0 + 2s);
    EXPECT_EQ(second["active"], 1);
    EXPECT_EQ(samples.size(), 1u);
    const Json back = samples.sample({running(1, 900), running(2, 3000)}, t0 + 3s);
    EXPECT_EQ(back["items"][0]["speed"].get<double>(), 0.0);
    EXPECT_GT(back["items"][1]["speed"].get<double>(), 120.0);
}

// A download that waits before trying again, or that has received nothing for a while, shows a
// speed of 0 at once rather than the fading tail of its last figure; once bytes come again the
// average rises from 0.
TEST(SpeedSamplesTest, AWaitOrAStallIsASpeedOfZero) {
    SpeedSamples samples;
    const auto t0 = base::Clock::SteadyTime{} + 1h;
    auto waiting = [](std::uint64_t received) {
        RunningSample s = running(1, received);
        s.progress.waiting_until = 1'700'000'030'000;
        return s;
    };
    struct Step {
        std::chrono::milliseconds at;
        RunningSample sample;
        double speed;
    };
    const Step steps[] = {
        {0ms, running(1, 0), 0.0},
        {250ms, running(1, 1'000'000), 480'000.0},
        {500ms, waiting(1'000'000), 0.0},
        {750ms, running(1, 2'000'000), 480'000.0},
        // Nothing new for just under the stall limit: the average fades ...
        {5749ms, running(1, 2'000'000), 480'000.0 * 0.88},
        // ... and at the limit it is 0.
        {5750ms, running(1, 2'000'000), 0.0},
        {6000ms, running(1, 3'000'000), 480'000.0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        const Json payload = samples.sample({step.sample}, t0 + step.at);
        EXPECT_NEAR(payload["items"][0]["speed"].get<double>(), step.speed, 1e-6);
        EXPECT_EQ(payload["items"][0]["waitingUntil"],
                  step.sample.progress.waiting_until ? Json(1'700'000'030'000) : Json(nullptr));
    }
}

class ProgressTickerTest : public EventsFixture {
  protected:
    runtime::TimerService timers_{clock_};
};

TEST_F(ProgressTickerTest, SamplesOnlyRunningDownloadsNewestFirst) {
    open_shell();
    // A history the tick must not read, then three that run: two added in the same
    // millisecond (ordered by id), one a millisecond earlier.
    std::vector<base::Uuid> history;
    for (int i = 0; i < 20; ++i) {
        history.push_back(add("https://example.test/old" + std::to_string(i)));
        ASSERT_TRUE(manager_->store->set_state(history.back(), store::DownloadState::Completed,
                                               std::nullopt));
    }
    const base::Uuid first = add("https://example.test/a");
    clock_.advance(1ms);
    const base::Uuid second = add("https://example.test/b");
    const base::Uuid third = add("https://example.test/c");
    core::start_queue(*manager_);
    ASSERT_TRUE(engine_.wait_started(3));
    for (std::size_t i = 0; i < 3; ++i) {
        auto run = engine_.run(i);
        run.progress->received = 100 * (i + 1);
        run.progress->workers = 2;
        if (run.job.url.ends_with("/b")) {
            run.progress->total = 5000;
            run.progress->http3 = true;
        }
    }

    auto sampled = sample_running(*manager_);
    ASSERT_TRUE(sampled);
    std::vector<base::Uuid> expected{std::min(second, third), std::max(second, third), first};
    std::vector<base::Uuid> got;
    for (const auto& s : *sampled) {
        got.push_back(s.id);
    }
    EXPECT_EQ(got, expected);

    // The same order as the whole list has.
    auto listed = core::list_jobs(*manager_);
    ASSERT_TRUE(listed);
    std::vector<base::Uuid> listed_running;
    for (const auto& record : *listed) {
        if (core::is_running(*manager_, record.id)) {
            listed_running.push_back(record.id);
        }
    }
    EXPECT_EQ(got, listed_running);

    ProgressTicker ticker(manager_, events_, timers_, nullptr);
    ticker.tick();
    const auto payloads = events_.payloads(event_download_progress);
    ASSERT_EQ(payloads.size(), 1u);
    const Json& items = payloads[0]["items"];
    ASSERT_EQ(items.size(), 3u);
    for (const Json& item : items) {
        const bool is_b = item["id"] == second.to_string();
        EXPECT_EQ(item["total"], is_b ? Json("5000") : Json(nullptr));
        EXPECT_EQ(item["http3"], is_b);
        EXPECT_EQ(item["workers"], 2);
        EXPECT_EQ(item["speed"], 0.0);
    }
    EXPECT_EQ(payloads[0]["active"], 3);
}

TEST_F(ProgressTickerTest, FirstTickStartsTheQueueAndTheHookThenEvery250Ms) {
    open_shell();
    add("https://example.test/queued");
    std::atomic<int> first_passes{0};
    ProgressTicker ticker(manager_, events_, timers_, [&] { ++first_passes; });
    ticker.start();
    ticker.start();
    ASSERT_TRUE(test::wait_for([&] { return ticker.ticks() == 1; }));
    EXPECT_EQ(first_passes.load(), 1);
    EXPECT_TRUE(manager_->ticker_started.load());
    ASSERT_TRUE(engine_.wait_started(1));

    // Nothing runs the timer but the clock: each step of 250 ms brings a tick (the step may land
    // before the timer took its next deadline, so step until it has ticked).
    ASSERT_TRUE(test::wait_for([&] {
        if (ticker.ticks() >= 4) {
            return true;
        }
        clock_.advance(progress_period);
        return false;
    }));
    EXPECT_EQ(first_passes.load(), 1);
    // Every tick emits, also while nothing runs yet.
    EXPECT_EQ(events_.payloads(event_download_progress).size(), ticker.ticks());
}

// The timer thread is the shell's: a ticker that goes takes its ticks along.
TEST_F(ProgressTickerTest, ATickerThatGoesLeavesNoTickOnTheSharedTimers) {
    open_shell();
    {
        ProgressTicker ticker(manager_, events_, timers_, nullptr);
        ticker.start();
        ASSERT_TRUE(test::wait_for([&] { return ticker.ticks() == 1; }));
        EXPECT_EQ(timers_.scheduled(), 1u);
    }
    EXPECT_EQ(timers_.scheduled(), 0u);
}

TEST_F(ProgressTickerTest, StoreErrorSkipsTheSamplingAndKeepsTheSpeeds) {
    open_shell();
    add_running({"https://example.test/a"});
    auto run = engine_.run(0);
    ProgressTicker ticker(manager_, events_, timers_, nullptr);
    ticker.tick();
    exec_sql("ALTER TABLE downloads RENAME TO downloads_gone");
    clock_.advance(250ms);
    run.progress->received = 1'000'000;
    ticker.tick();
    EXPECT_EQ(events_.payloads(event_download_progress).size(), 1u);
    exec_sql("ALTER TABLE downloads_gone RENAME TO downloads");
    ticker.tick();
    const auto payloads = events_.payloads(event_download_progress);
    ASSERT_EQ(payloads.size(), 2u);
    // Measured against the last good sampling, 250 ms before.
    EXPECT_NEAR(payloads[1]["items"][0]["speed"].get<double>(), 480'000.0, 1e-6);
}

}  // namespace
}  // namespace quillo::desktop::shell::testing
