/*
 * Drives single downloads through the fake engine to a scripted outcome and checks what the
 * manager then writes: state, reason text, attempt count, retry time, and whether the stored
 * browser headers survive. A parameterized table covers completion, cancellation under each stop
 * intent, retryable and final errors, and Retry-After limits. plan_retry is also tested alone for
 * backoff growth, caps and saturation. The Retries tests follow the retry timer on the fake clock,
 * a pause during the wait, and a completion whose last write fails.
 */
#include "core/outcome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "core/control.h"
#include "core/queue.h"
#include "core/tests/manager_fixture.h"

namespace quillo::core {
namespace {

using engine::DownloadError;
using store::DownloadState;
using namespace std::chrono_literals;

// A fixed start time in milliseconds, so expected retry_at values are plain start_ms plus the
// delay.
constexpr std::int64_t start_ms = 1'700'000'000'000;
const std::string url = "http://h/file";

std::string text(const DownloadError& e) {
    return engine::format_download_error(e);
}

// attempts is the count seeded before the run; state, reason, attempts_after and retry_in_ms are
// what the row must hold after the outcome.
struct OutcomeCase {
    std::string name;
    TaskOutcome outcome;
    std::optional<StopIntent> intent;
    std::uint32_t attempts;
    DownloadState state;
    std::optional<std::string> reason;
    std::uint32_t attempts_after;
    std::optional<std::int64_t> retry_in_ms;  // retry_at - now
    // The wall clock's nanoseconds within the second (the jitter's source).
    std::int64_t clock_ns = 0;
};

// Makes gtest print the case name instead of raw bytes when a parameterized case fails.
void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.name;
}

class OutcomeTable : public testing::ManagerFixture,
                     public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTable, WritesStateReasonAndRetry) {
    const OutcomeCase& c = GetParam();
    // The sub-second nanoseconds feed the retry jitter. TransportJitter sets 400 here, and its 4 s
    // retry then lands 4400 ms after start instead of 4000.
    clock_.set_unix_ns(start_ms * 1'000'000 + c.clock_ns);
    DownloadManager& m = open_ok();
    const auto id = add(url);
    const store::HeaderPair cookie{"cookie", "a=1"};
    ASSERT_TRUE(m.store->save_secret(id, "http://h", {&cookie, 1}));
    // The retry is recorded first to raise the attempt count, then the row goes back to Queued so
    // the pump will still start it.
    if (c.attempts > 0) {
        ASSERT_TRUE(m.store->schedule_retry(id, c.attempts, 1, "earlier"));
        ASSERT_TRUE(m.store->set_state(id, DownloadState::Queued, std::nullopt));
    }
    auto receiver = subscribe(m);
    engine_.make_stubborn(url);  // the outcome is the scripted one, whatever the intent
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    // The pump after the outcome must not start the download again.
    close_schedule();
    if (c.intent) {
        ASSERT_TRUE(request_stop(m, id, *c.intent));
        // The stop request must cancel the running task's token before the scripted outcome
        // arrives.
        EXPECT_TRUE(engine_.run(0).token.is_cancelled());
    }
    engine_.finish(url, c.outcome);
    ASSERT_TRUE(wait_not_running(id));

    const store::DownloadRecord r = row(id);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.attempts, c.attempts_after);
    if (c.retry_in_ms) {
        ASSERT_TRUE(r.retry_at);
        EXPECT_EQ(*r.retry_at, start_ms + *c.retry_in_ms);
    }
    // Completion forgets the browser headers; nothing else does.
    auto secret = m.store->load_secret(id);
    ASSERT_TRUE(secret);
    // Only a Completed row loses its saved cookie; every other outcome keeps it.
    EXPECT_EQ(secret->has_value(), c.state != DownloadState::Completed);

    // The second broadcast change must carry the final state written for this case.
    const std::vector<StateChange> changes = wait_changes(receiver, 2);
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[1], (StateChange{id, c.state}));
}

const DownloadError transport = DownloadError::Transport{"connection reset"};
const DownloadError unavailable = DownloadError::Http{503, std::chrono::seconds(120)};
// A Retry-After at the largest nanosecond count, used to check that saturated waits fail instead
// of overflowing.
const DownloadError forever = DownloadError::Http{503, std::chrono::nanoseconds::max()};
// Exactly six hours, the longest wait the table accepts as a retry.
const DownloadError at_ceiling = DownloadError::Http{503, std::chrono::hours(6)};
const DownloadError a_day = DownloadError::Http{429, std::chrono::seconds(86400)};
const DownloadError not_implemented = DownloadError::Http{501, std::nullopt};
const DownloadError not_found_404 = DownloadError::NotFound{404};
const DownloadError tool_retry = DownloadError::External{"tool crashed", true};
const DownloadError tool_final = DownloadError::External{"unsupported site", false};
const DownloadError canceled = DownloadError::Canceled{};
const TaskOutcome done = engine::DownloadOutcome{"/dl/file", std::string(64, 'a')};

// Transport backoff doubles from 1 s: attempts 0, 2 and 4 give 1 s, 4 s and 16 s as retries 1, 3
// and 5 of 5, and a sixth failure is final. A Retry-After of 120 s or exactly 21600 s replaces the
// backoff; 86400 s exceeds the six-hour ceiling and fails without counting an attempt. Cancel
// without an intent pauses, a Schedule stop requeues, and a transport error under Pause still
// waits for its retry.
const OutcomeCase outcome_cases[] = {
    {"Completed", done, std::nullopt, 2, DownloadState::Completed, std::nullopt, 0, std::nullopt},
    {"CompletedDespiteCancel", done, StopIntent::Cancel, 0, DownloadState::Completed, std::nullopt,
     0, std::nullopt},
    {"CanceledCancel", std::unexpected(canceled), StopIntent::Cancel, 0, DownloadState::Canceled,
     "Canceled", 0, std::nullopt},
    {"CanceledSchedule", std::unexpected(canceled), StopIntent::Schedule, 0, DownloadState::Queued,
     "Waiting for the download schedule", 0, std::nullopt},
    {"CanceledPause", std::unexpected(canceled), StopIntent::Pause, 1, DownloadState::Paused,
     "Paused", 1, std::nullopt},
    {"CanceledWithoutIntent", std::unexpected(canceled), std::nullopt, 0, DownloadState::Paused,
     "Paused", 0, std::nullopt},
    {"TransportFirst", std::unexpected(transport), std::nullopt, 0, DownloadState::WaitingRetry,
     text(transport) + "; retrying in 1s (retry 1 of 5)", 1, 1000},
    {"TransportJitter", std::unexpected(transport), std::nullopt, 2, DownloadState::WaitingRetry,
     text(transport) + "; retrying in 4s (retry 3 of 5)", 3, 4400, 400},
    {"TransportLastRetry", std::unexpected(transport), std::nullopt, 4, DownloadState::WaitingRetry,
     text(transport) + "; retrying in 16s (retry 5 of 5)", 5, 16000},
    {"TransportGivesUp", std::unexpected(transport), std::nullopt, 5, DownloadState::Failed,
     text(transport) + " (gave up after 5 automatic retries)", 5, std::nullopt},
    {"PauseWhileFailing", std::unexpected(transport), StopIntent::Pause, 0,
     DownloadState::WaitingRetry, text(transport) + "; retrying in 1s (retry 1 of 5)", 1, 1000},
    {"RetryAfter", std::unexpected(unavailable), std::nullopt, 0, DownloadState::WaitingRetry,
     text(unavailable) + "; retrying in 120s (retry 1 of 5)", 1, 120000},
    {"RetryAfterAtTheCeiling", std::unexpected(at_ceiling), std::nullopt, 0,
     DownloadState::WaitingRetry, text(at_ceiling) + "; retrying in 21600s (retry 1 of 5)", 1,
     21'600'000},
    {"RetryAfterBeyondTheCeilingFails", std::unexpected(a_day), std::nullopt, 0,
     DownloadState::Failed,
     text(a_day) + "; the server asked to wait 24 hours before trying again, longer than the 6 "
                   "hours this program waits",
     0, std::nullopt},
    {"HugeRetryAfterFails", std::unexpected(forever), std::nullopt, 2, DownloadState::Failed,
     text(forever) + "; the server asked to wait more than 292 years before trying again, "
                     "longer than the 6 hours this program waits",
     2, std::nullopt},
    {"Http501Final", std::unexpected(not_implemented), std::nullopt, 0, DownloadState::Failed,
     text(not_implemented), 0, std::nullopt},
    {"NotFoundFinal", std::unexpected(not_found_404), std::nullopt, 0, DownloadState::Failed,
     text(not_found_404), 0, std::nullopt},
    {"ExternalRetryable", std::unexpected(tool_retry), std::nullopt, 1, DownloadState::WaitingRetry,
     "tool crashed; retrying in 2s (retry 2 of 5)", 2, 2000},
    {"ExternalFinal", std::unexpected(tool_final), std::nullopt, 0, DownloadState::Failed,
     "unsupported site", 0, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, OutcomeTable, ::testing::ValuesIn(outcome_cases),
                         [](const auto& info) { return info.param.name; });

// A zero base delay makes the delay 0 and retry_at equal to now, yet the reason still reads 1 s,
// and the attempt number is one past the given 3.
TEST(PlanRetry, ZeroBaseDelayShowsOneSecond) {
    base::FakeClock clock;
    ManagerConfig config;
    config.retry_base_delay = 0s;
    const RetryPlan plan = plan_retry(config, 3, DownloadError::Truncated{5}, clock);
    EXPECT_EQ(plan.delay, 0s);
    EXPECT_NE(plan.reason.find("retrying in 1s (retry 4 of 5)"), std::string::npos);
    EXPECT_EQ(plan.retry_at_unix_ms, clock.now_unix_ms());
}

// With the default cap, attempt 6 would double to 64 s but is held at 60 s. Without a cap, growth
// stops at 65536 s (2^16) by attempt 16 and stays there at 40. A base of half the maximum
// saturates at the maximum instead of wrapping.
TEST(PlanRetry, BackoffCapsAndStopsGrowing) {
    base::FakeClock clock;
    clock.set_unix_ns(0);  // no jitter
    ManagerConfig config;
    config.max_retries = 100;
    EXPECT_EQ(plan_retry(config, 6, transport, clock).delay, 60s);
    config.retry_max_delay = std::chrono::nanoseconds::max();
    EXPECT_EQ(plan_retry(config, 16, transport, clock).delay, 65536s);
    EXPECT_EQ(plan_retry(config, 40, transport, clock).delay, 65536s);
    config.retry_base_delay = std::chrono::nanoseconds::max() / 2;
    EXPECT_EQ(plan_retry(config, 3, transport, clock).delay, std::chrono::nanoseconds::max());
    // A saturated Retry-After gives the largest delay, whatever the manager then makes of it.
    config.retry_base_delay = 1s;
    const RetryPlan huge = plan_retry(config, 0, forever, clock);
    EXPECT_EQ(huge.delay, std::chrono::nanoseconds::max());
    // The maximum nanosecond count shown in whole seconds, confirming the text is built from the
    // saturated value.
    EXPECT_NE(huge.reason.find("retrying in 9223372036s"), std::string::npos);
}

class Retries : public testing::ManagerFixture {};

// The first transport failure waits exactly 1000 ms. At 999 ms nothing runs; one more millisecond
// starts a second run with attempts at 1, and the next failure continues the backoff at 2 s.
TEST_F(Retries, TimerRequeuesAndTheBackoffContinues) {
    clock_.set_unix_ns(start_ms * 1'000'000);
    DownloadManager& m = open_ok();
    const auto id = add(url);
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    engine_.finish(url, std::unexpected(transport));
    ASSERT_TRUE(wait_not_running(id));
    ASSERT_EQ(row(id).state, DownloadState::WaitingRetry);

    clock_.advance(999ms);
    EXPECT_EQ(row(id).state, DownloadState::WaitingRetry);
    clock_.advance(1ms);
    ASSERT_TRUE(engine_.wait_started(2));
    EXPECT_EQ(row(id).state, DownloadState::Downloading);
    EXPECT_EQ(row(id).attempts, 1u);
    engine_.finish(url, std::unexpected(transport));
    ASSERT_TRUE(wait_not_running(id));
    EXPECT_EQ(row(id).reason, text(transport) + "; retrying in 2s (retry 2 of 5)");
}

// A job paused while waiting for its retry must stay paused after its timer fires; the engine is
// never started a second time.
TEST_F(Retries, PausedMeanwhileIsLeftAlone) {
    DownloadManager& m = open_ok();
    const auto id = add(url);
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    engine_.finish(url, std::unexpected(transport));
    ASSERT_TRUE(wait_not_running(id));
    ASSERT_TRUE(pause_job(m, id));
    EXPECT_EQ(row(id).state, DownloadState::Paused);
    clock_.advance(10s);
    // The timer's task has run once its thread is gone.
    ASSERT_TRUE(test::wait_for([&] { return m.unjoined_task_threads() <= 1; }));
    EXPECT_EQ(row(id).state, DownloadState::Paused);
    EXPECT_EQ(engine_.started(), 1u);
}

// The last write of a completion fails: nothing of it may stay half-written, least of all a
// completed row whose cookies are still stored.
TEST_F(Retries, CompletionIsOneTransaction) {
    // Completion deletes the stored headers, and the trigger makes that delete fail. The row must
    // then be Failed with the store's text, with no final path, instead of Completed with its
    // cookie still saved.
    DownloadManager& m = open_ok();
    const auto id = add(url);
    const store::HeaderPair cookie{"cookie", "a=1"};
    ASSERT_TRUE(m.store->save_secret(id, "http://h", {&cookie, 1}));
    exec_sql(
        "CREATE TRIGGER refuse BEFORE DELETE ON secrets BEGIN SELECT RAISE(FAIL, 'disk full'); "
        "END;");
    auto receiver = subscribe(m);
    pump_queue(m);
    ASSERT_TRUE(engine_.wait_started(1));
    engine_.finish(url, done);
    ASSERT_TRUE(wait_not_running(id));
    // Not completed: failed with the store's text, as the manager shows it at once and writes
    // it once the store takes it.
    const auto shown = load_download(m, id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->state, DownloadState::Failed);
    EXPECT_EQ(shown->reason, "database error: disk full");
    EXPECT_EQ(row(id).final_path, std::nullopt);
    const std::vector<StateChange> changes = wait_changes(receiver, 2);
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[1], (StateChange{id, DownloadState::Failed}));
}

}  // namespace
}  // namespace quillo::core
