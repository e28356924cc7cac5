/*
 * Tests UpdateChecks against a scripted fake updater, a recording event sink and the download
 * manager of ManagerFixture, with a test clock that the tests step by hand. A table of outcome
 * cases runs one check per case. Each case compares the status events, the command's answer, the
 * updater calls made and the manager's download limit afterwards. Further tests cover event
 * serialisation, a throwing sink, refusal of a second concurrent check, the 60-second waits for
 * running downloads, stopping mid-check and the limit coming back after a failed install. A second
 * table runs each stored auto_update value through the automatic loop and the focus checks.
 */
#include "desktop/updates/update_check.h"

#include <gtest/gtest.h>

#include <future>

#include "core/control.h"
#include "core/queue.h"
#include "core/settings.h"
#include "core/tests/manager_fixture.h"
#include "desktop/updates/tests/fake_updater.h"

namespace quillo::desktop::updates {
namespace {

using namespace std::chrono_literals;
using testing::FakeScript;
using Answer = std::expected<std::optional<std::string>, UpdateError>;

// The offer used by every case that finds an update; its version 0.20.0 is what the download call
// and the events name.
const Update offer{"0.20.0", "https://feed.invalid/quillo-0.20.0.tar.gz", "sig"};

// Builds the JSON of one update_status event the way the check emits it, so expectations compare
// whole payloads.
Json status(std::string state, std::optional<std::string> version = std::nullopt,
            std::optional<std::string> message = std::nullopt) {
    return to_json(UpdateStatus{std::move(state), std::move(version), std::move(message)});
}

Answer error_answer(std::string message) {
    return std::unexpected(UpdateError{"update", message});
}

// checks() builds UpdateChecks lazily, after a test has set fake_.script or the sink hooks, so the
// object sees them from its first call. checks_ is declared after sink_ and fake_, so it is
// destroyed before the sink it refers to.
class UpdateCheckTest : public core::testing::ManagerFixture {
  protected:
    void SetUp() override { open_ok(); }

    UpdateChecks& checks() {
        if (!checks_) {
            checks_ = std::make_unique<UpdateChecks>(fake_.factory(), sink_, manager_, clock_);
        }
        return *checks_;
    }

    // Every recorded event must be an update_status; only the payloads are returned.
    std::vector<Json> statuses() const {
        std::vector<Json> out;
        for (const auto& [name, payload] : sink_.events()) {
            EXPECT_EQ(name, "update_status");
            out.push_back(payload);
        }
        return out;
    }

    // Waits until `n` statuses went out and the check sleeps on the clock again, so that a
    // step of the clock lands after the check took its deadline.
    bool wait_statuses_then_sleep(std::size_t n, std::size_t sleepers_before) {
        return test::wait_for(
            [&] { return sink_.count() >= n && clock_.sleepers() > sleepers_before; });
    }

    void set_auto_update(std::optional<std::string> value) {
        ASSERT_TRUE(core::set_app_setting(*manager_, "auto_update", value));
    }

    testing::RecordingSink sink_;
    testing::FakeUpdaters fake_;
    std::unique_ptr<UpdateChecks> checks_;
};

// One scripted run: the events the page should see, the command's answer, the updater calls in
// order and the download limit left behind.
struct OutcomeCase {
    std::string name;
    FakeScript script;
    std::vector<Json> events;
    Answer answer;
    std::vector<std::string> calls;
    // The manager's limit of downloads at once afterwards (3 before the check).
    std::uint64_t max_active = 3;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.name;
}

class Outcomes : public UpdateCheckTest, public ::testing::WithParamInterface<OutcomeCase> {};

const std::vector<std::string> all_steps{"setup", "check", "download 0.20.0", "install 3"};

std::vector<std::string> with(std::vector<std::string> calls, std::string more) {
    calls.push_back(std::move(more));
    return calls;
}

// Each case breaks off at a later step. A setup failure emits nothing, because no event goes out
// before the updater exists. A check failure emits error with no version. Later failures carry
// 0.20.0 after the downloading and installing events. Answers put the step's prefix before the
// updater's text, and a thrown exception gives its own text.
const OutcomeCase outcome_cases[] = {
    {"SetupFails",
     {.setup_error = "no feed address"},
     {},
     error_answer("no feed address"),
     {"setup"}},
    {"CheckFails",
     {.check = std::unexpected("host unreachable")},
     {status("error", std::nullopt, "host unreachable")},
     error_answer("Could not check for updates: host unreachable"),
     {"setup", "check"}},
    {"CheckThrows",
     {.check_throws = true},
     {status("error", std::nullopt, "boom")},
     error_answer("Could not check for updates: boom"),
     {"setup", "check"}},
    {"NoUpdate", {}, {status("none")}, "You have the latest version (0.19.0)", {"setup", "check"}},
    {"DownloadFails",
     {.check = offer, .download = std::unexpected("the signature does not match the package")},
     {status("downloading", "0.20.0"),
      status("error", "0.20.0", "the signature does not match the package")},
     error_answer("Update download failed: the signature does not match the package"),
     {"setup", "check", "download 0.20.0"}},
    {"InstallFails",
     {.check = offer, .install = std::unexpected("disk full")},
     {status("downloading", "0.20.0"), status("installing", "0.20.0"),
      status("error", "0.20.0", "disk full")},
     error_answer("Update install failed: disk full"),
     all_steps},
    {"InstallThrows",
     {.check = offer, .install_throws = true},
     {status("downloading", "0.20.0"), status("installing", "0.20.0"),
      status("error", "0.20.0", "boom")},
     error_answer("Update install failed: boom"),
     all_steps},
    {"RestartFails",
     {.check = offer, .restart = std::unexpected("could not start the installed program again")},
     {status("downloading", "0.20.0"), status("installing", "0.20.0"),
      status("error", "0.20.0", "could not start the installed program again")},
     error_answer("Update install failed: could not start the installed program again"),
     with(all_steps, "restart")},
    // The command never answers; the manager admits nothing more until the new program runs.
    {"Installed",
     {.check = offer},
     {status("downloading", "0.20.0"), status("installing", "0.20.0")},
     std::optional<std::string>{},
     with(all_steps, "restart"),
     0},
};

TEST_P(Outcomes, EventsAnswerAndState) {
    const OutcomeCase& c = GetParam();
    fake_.script = c.script;
    // The fixture's manager starts with a limit of 3. Failures after the graceful stop must
    // restore it; only a restart keeps the 0 that the stop leaves.
    ASSERT_EQ(manager_->max_active.load(), 3u);
    EXPECT_EQ(checks().check_for_updates(), c.answer);
    EXPECT_EQ(statuses(), c.events);
    EXPECT_EQ(fake_.calls(), c.calls);
    EXPECT_EQ(manager_->max_active.load(), c.max_active);
    // Only a restart keeps the flag: this process is about to be replaced.
    EXPECT_EQ(checks().update_check_running(), c.name == "Installed");
    // Every case, even a failed setup, stamps the start time. The clock never moves here, so the
    // stamp equals now.
    EXPECT_EQ(checks().last_update_check(), clock_.steady_now());
}

INSTANTIATE_TEST_SUITE_P(All, Outcomes, ::testing::ValuesIn(outcome_cases),
                         [](const auto& info) { return info.param.name; });

TEST_F(UpdateCheckTest, EventsAreSerializedWithTheirKeysInOrder) {
    // Keys follow the field order of UpdateStatus, and absent values appear as null rather than
    // being dropped.
    EXPECT_EQ(status("none").dump(), R"({"state":"none","version":null,"message":null})");
    EXPECT_EQ(status("error", "0.20.0", "x").dump(),
              R"({"state":"error","version":"0.20.0","message":"x"})");
}

// The sink throws on every event, yet the check still runs on to the install failure. The sink
// counts each of the three events it was handed.
TEST_F(UpdateCheckTest, AFailedEventDoesNotStopTheCheck) {
    sink_.throws = true;
    fake_.script.check = offer;
    fake_.script.install = std::unexpected("disk full");
    EXPECT_EQ(checks().check_for_updates(), error_answer("Update install failed: disk full"));
    EXPECT_EQ(sink_.count(), 3u);
}

// The first check is held inside the updater's check step on another thread. The refused calls
// must not emit anything, restamp the start time (the clock has moved 5 s), clear the running flag
// or set up a second updater.
TEST_F(UpdateCheckTest, ASecondCheckWhileOneRunsIsRefusedWithoutATrace) {
    fake_.hold_check();
    auto first = std::async(std::launch::async, [&] { return checks().check_for_updates(); });
    ASSERT_TRUE(fake_.wait_in_check());
    const auto began = checks().last_update_check();
    clock_.advance(5s);

    EXPECT_EQ(checks().run_update_check(),
              (UpdateOutcome{UpdateOutcome::Kind::Success, "An update check is already running."}));
    // Through the command the page gets the text as its result, not as an error.
    EXPECT_EQ(checks().check_for_updates(), Answer("An update check is already running."));
    EXPECT_EQ(sink_.count(), 0u);
    EXPECT_EQ(checks().last_update_check(), began);
    EXPECT_TRUE(checks().update_check_running());
    EXPECT_EQ(fake_.setups(), 1u);

    // Once released, the first check ends normally and clears the flag.
    fake_.release_check();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), Answer("You have the latest version (0.19.0)"));
    EXPECT_FALSE(checks().update_check_running());
}

// Two downloads run, so the check loops on waiting. Each pass emits waiting and sleeps 60 s: 59 s
// does not wake it, but the next second does, and it emits waiting again. Finishing a leaves one
// download running, so the next 60 s brings a third waiting. After b finishes, the loop sees no
// active download at its next deadline and goes on to install.
TEST_F(UpdateCheckTest, WaitsInSixtySecondStepsWhileDownloadsRun) {
    fake_.script.check = offer;
    add("http://h/a");
    clock_.advance(1ms);
    add("http://h/b");
    core::pump_queue(*manager_);
    ASSERT_TRUE(engine_.wait_started(2));
    // Counts the sleepers before the check starts, so the helper can tell when the check itself
    // sleeps.
    const std::size_t sleepers = clock_.sleepers();

    auto run = std::async(std::launch::async, [&] { return checks().run_update_check(); });
    // "waiting" goes out at once when the package is ready.
    ASSERT_TRUE(wait_statuses_then_sleep(2, sleepers));
    clock_.advance(59s);
    clock_.advance(1s);
    ASSERT_TRUE(wait_statuses_then_sleep(3, sleepers));

    engine_.finish("http://h/a", engine::DownloadOutcome{downloads() / "a", std::nullopt});
    ASSERT_TRUE(test::wait_for([&] { return core::active_count(*manager_) == 1; }));
    clock_.advance(60s);
    ASSERT_TRUE(wait_statuses_then_sleep(4, sleepers));

    engine_.finish("http://h/b", engine::DownloadOutcome{downloads() / "b", std::nullopt});
    ASSERT_TRUE(test::wait_for([&] { return core::active_count(*manager_) == 0; }));
    // Finishing b does not wake the check; it only notices at its next deadline.
    EXPECT_EQ(sink_.count(), 4u);
    clock_.advance(60s);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    // The fake's restart succeeds, so the outcome is Restarting.
    EXPECT_EQ(run.get().kind, UpdateOutcome::Kind::Restarting);
    EXPECT_EQ(statuses(),
              (std::vector<Json>{status("downloading", "0.20.0"), status("waiting", "0.20.0"),
                                 status("waiting", "0.20.0"), status("waiting", "0.20.0"),
                                 status("installing", "0.20.0")}));
}

// Quit stops the downloads a check waits for: the check must end without installing, or the
// quit would become an update's restart; later checks end at once.
TEST_F(UpdateCheckTest, AStoppedCheckInstallsNothingWhenTheDownloadsItWaitsForStop) {
    fake_.script.check = offer;
    add("http://h/a");
    core::pump_queue(*manager_);
    ASSERT_TRUE(engine_.wait_started(1));
    const std::size_t sleepers = clock_.sleepers();
    auto run = std::async(std::launch::async, [&] { return checks().run_update_check(); });
    ASSERT_TRUE(wait_statuses_then_sleep(2, sleepers));

    // stop() wakes the sleep before the download ends. Finishing the download afterwards must not
    // let the loop go on to install.
    checks().stop();
    engine_.finish("http://h/a", engine::DownloadOutcome{downloads() / "a", std::nullopt});
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get().kind, UpdateOutcome::Kind::Failure);
    // A later check finds shutdown_ already stopped and fails before it makes an updater.
    EXPECT_EQ(checks().run_update_check().kind, UpdateOutcome::Kind::Failure);
    for (const std::string& call : fake_.calls()) {
        EXPECT_FALSE(call.starts_with("install")) << call;
    }
}

// A download that the queue starts after the last count is paused by the graceful stop and
// queued again; when the install then fails, the old limit comes back and the queue moves.
TEST_F(UpdateCheckTest, AFailedInstallGivesTheQueueItsLimitBack) {
    fake_.script.check = offer;
    fake_.script.install = std::unexpected("disk full");
    const auto late = add("http://h/late");
    // The hook runs while the installing event is emitted, before the check reads the limit and
    // stops downloads. The late download therefore starts just in time to be caught by the
    // graceful stop.
    sink_.on_status = [&](const Json& s) {
        if (s["state"] == "installing") {
            core::pump_queue(*manager_);
            EXPECT_TRUE(engine_.wait_started(1));
        }
    };
    std::optional<store::DownloadState> state_at_install;
    std::uint64_t limit_at_install = 99;
    // Records the state during the install: by then the late download is queued again and the
    // limit is 0.
    fake_.on_install = [&] {
        state_at_install = row(late).state;
        limit_at_install = manager_->max_active.load();
    };

    EXPECT_EQ(checks().check_for_updates(), error_answer("Update install failed: disk full"));
    EXPECT_EQ(state_at_install, store::DownloadState::Queued);
    EXPECT_EQ(limit_at_install, 0u);
    EXPECT_EQ(manager_->max_active.load(), 3u);
    ASSERT_TRUE(engine_.wait_started(2));
    // The late URL starts twice: once from the hook, and once when the restored limit pumps the
    // queue.
    EXPECT_EQ(engine_.urls(), (std::vector<std::string>{"http://h/late", "http://h/late"}));
}

// How each stored value of auto_update steers the loop, the focus check and the command.
struct SettingCase {
    std::string name;
    std::optional<std::string> value;
    bool unreadable = false;
    bool on = true;
};

void PrintTo(const SettingCase& c, std::ostream* out) {
    *out << c.name;
}

class AutoUpdateSetting : public UpdateCheckTest,
                          public ::testing::WithParamInterface<SettingCase> {
  protected:
    // The unreadable case drops the settings table instead of storing a value, so reading the flag
    // fails.
    void SetUp() override {
        UpdateCheckTest::SetUp();
        if (GetParam().unreadable) {
            exec_sql("DROP TABLE settings");
        } else {
            set_auto_update(GetParam().value);
        }
    }
};

// Only the stored text "0" turns updates off. A missing value, the empty text, "false" and an
// unreadable table all leave them on.
const SettingCase setting_cases[] = {
    {"Missing", std::nullopt},
    {"One", "1"},
    {"Empty", ""},
    {"False", "false"},
    {"Unreadable", std::nullopt, true},
    {"Zero", "0", false, false},
};

// The first pass comes 30 s after the start, and each later one 900 s after the pass before it,
// whatever the setting. With the fake a check takes no clock time, so passes land at start+30 s
// and start+930 s. loop_sleeps counts sleeps begun, so waiting for the next count means the pass
// has run.
TEST_P(AutoUpdateSetting, TheLoopKeepsItsRhythm) {
    const bool on = GetParam().on;
    const auto start = clock_.steady_now();
    checks().start_auto_update_loop();
    ASSERT_TRUE(test::wait_for([&] { return checks().loop_sleeps() == 1; }));
    clock_.advance(29s);
    clock_.advance(1s);
    ASSERT_TRUE(test::wait_for([&] { return checks().loop_sleeps() == 2; }));
    EXPECT_EQ(fake_.setups(), on ? 1u : 0u);
    if (on) {
        EXPECT_EQ(checks().last_update_check(), start + 30s);
    }

    clock_.advance(899s);
    clock_.advance(1s);
    ASSERT_TRUE(test::wait_for([&] { return checks().loop_sleeps() == 3; }));
    EXPECT_EQ(fake_.setups(), on ? 2u : 0u);
    if (on) {
        EXPECT_EQ(checks().last_update_check(), start + 930s);
    }
    // 900 s after each pass, checked or not.
    if (!GetParam().unreadable) {
        // Turning updates on for every readable case shows that the pass at start+1830 s keeps the
        // 900 s rhythm, even after skipped passes.
        set_auto_update("1");
        clock_.advance(900s);
        ASSERT_TRUE(test::wait_for([&] { return checks().loop_sleeps() == 4; }));
        EXPECT_EQ(checks().last_update_check(), start + 1830s);
    }
}

TEST_P(AutoUpdateSetting, FocusChecksFollowItButTheCommandAlwaysChecks) {
    const bool on = GetParam().on;
    // Before any check in this run, a focus starts one at once.
    EXPECT_EQ(checks().check_updates_on_focus(), on);
    if (on) {
        ASSERT_TRUE(test::wait_for(
            [&] { return fake_.setups() == 1 && !checks().update_check_running(); }));
        const auto first = *checks().last_update_check();
        // The gap is 120 s: at 119 s a focus is refused, and at exactly 120 s it starts a check
        // stamped 120 s after the first.
        clock_.advance(119s);
        EXPECT_FALSE(checks().check_updates_on_focus());
        clock_.advance(1s);
        EXPECT_TRUE(checks().check_updates_on_focus());
        ASSERT_TRUE(test::wait_for(
            [&] { return fake_.setups() == 2 && !checks().update_check_running(); }));
        EXPECT_EQ(checks().last_update_check(), first + 120s);
    }
    // The command ignores the setting and always runs a check.
    EXPECT_EQ(checks().check_for_updates(), Answer("You have the latest version (0.19.0)"));
}

INSTANTIATE_TEST_SUITE_P(Values, AutoUpdateSetting, ::testing::ValuesIn(setting_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillo::desktop::updates
