/*
 * Tests the state listener, which turns the manager's download state changes into
 * download_state_changed events and calls hooks for each change. Each test subscribes to the
 * fixture's manager, feeds changes through the channel or through a real download, and records
 * what the hooks saw. The listener runs either until its channel closes, until a stop token is
 * triggered, or for the lifetime of a StateListener object. The checks cover the lag report after
 * an overflow, when a failure shows the window, and that the hook runs before its change's event.
 */
#include "desktop/shell/state_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "desktop/app/app_settings.h"
#include "desktop/shell/tests/events_fixture.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::shell::testing {
namespace {

using store::DownloadState;

class StateListenerTest : public EventsFixture {
  protected:
    // What the hooks saw, with the number of events emitted before each call.
    struct Seen {
        std::mutex mutex;
        // The count is events_.count() at the moment of the hook call; RealChanges compares it
        // with the change's index.
        std::vector<std::pair<core::StateChange, std::size_t>> changes;
        int shows = 0;
    };
    // The hooks capture `seen` by reference, so it must outlive every listener that uses them.
    StateListenerHooks hooks(Seen& seen) {
        return {
            .on_change =
                [this, &seen](const core::StateChange& change) {
                    std::lock_guard lock(seen.mutex);
                    seen.changes.emplace_back(change, events_.count());
                },
            .show_main_window =
                [&seen] {
                    std::lock_guard lock(seen.mutex);
                    ++seen.shows;
                },
        };
    }
};

TEST_F(StateListenerTest, OverflowSendsOneLagReportThenTheChangesStillHeld) {
    open_shell();
    auto receiver = core::subscribe(*manager_);
    const base::Uuid id = base::Uuid::random_v4();
    // With capacity C, C+5 Queued changes and then one Failed are sent, six more than the channel
    // can hold.
    const std::size_t sent = core::STATE_CHANGE_CAPACITY + 6;
    for (std::size_t i = 0; i + 1 < sent; ++i) {
        core::send_state_change(*manager_, id, DownloadState::Queued);
    }
    core::send_state_change(*manager_, id, DownloadState::Failed);
    // Closing the channel lets run_state_listener return once it has read everything, so it runs
    // on this thread without a stop token.
    manager_->state_changes.close();

    Seen seen;
    run_state_listener(std::move(receiver), *manager_, events_, hooks(seen), {});

    const auto events = events_.events();
    // The channel keeps the newest C changes and drops six, which gives one lag report plus C
    // events.
    ASSERT_EQ(events.size(), core::STATE_CHANGE_CAPACITY + 1);
    EXPECT_EQ(events.front().first, event_download_state_changed);
    // The lag report carries an empty id and the state "unknown".
    EXPECT_EQ(events.front().second.dump(), R"({"id":"","state":"unknown"})");
    EXPECT_EQ(events[1].second, state_payload({id, DownloadState::Queued}));
    EXPECT_EQ(events.back().second.dump(),
              R"({"id":")" + id.to_string() + R"(","state":"failed"})");
    // The lag report reaches only the page, never on_change.
    EXPECT_EQ(seen.changes.size(), core::STATE_CHANGE_CAPACITY);
    // show_on_error missing: a failure brings the window forward.
    EXPECT_EQ(seen.shows, 1);
}

TEST_F(StateListenerTest, FailureShowsTheWindowUnlessTurnedOff) {
    open_shell();
    const struct {
        std::optional<std::string_view> setting;
        int shows;
    } cases[] = {{std::nullopt, 1}, {"1", 1}, {"false", 1}, {"0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("missing"));
        set_app(app_flags::show_on_error.key, c.setting);
        auto receiver = core::subscribe(*manager_);
        const base::Uuid id = base::Uuid::random_v4();
        core::send_state_change(*manager_, id, DownloadState::Completed);
        core::send_state_change(*manager_, id, DownloadState::Failed);
        Seen seen;
        std::stop_source stop;
        std::jthread listener([&] {
            run_state_listener(std::move(receiver), *manager_, events_, hooks(seen),
                               stop.get_token());
        });
        ASSERT_TRUE(test::wait_for([&] {
            std::lock_guard lock(seen.mutex);
            return seen.changes.size() == 2;
        }));
        // The listener is stopped and joined before shows is read, so no hook call races the
        // check.
        stop.request_stop();
        listener.join();
        // The Completed change never shows the window; any show comes from the Failed change.
        EXPECT_EQ(seen.shows, c.shows);
    }
}

TEST_F(StateListenerTest, RealChangesReachTheHookBeforeTheirEvent) {
    open_shell();
    Seen seen;
    auto listener = std::make_unique<StateListener>(manager_, events_, hooks(seen));
    const auto ids = add_running({"https://example.test/a"});
    engine_.finish("https://example.test/a", engine::DownloadOutcome{"/dl/a", std::nullopt});
    ASSERT_TRUE(test::wait_for([&] {
        return events_.payloads(event_download_state_changed).size() >= 2;
    }));
    // The listener is stopped first, so no event arrives while the payloads are checked.
    listener.reset();
    const auto payloads = events_.payloads(event_download_state_changed);
    EXPECT_EQ(payloads.front(), state_payload({ids[0], DownloadState::Downloading}));
    EXPECT_EQ(payloads.back(), state_payload({ids[0], DownloadState::Completed}));
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.changes.size(), payloads.size());
    for (std::size_t i = 0; i < seen.changes.size(); ++i) {
        // For change i, exactly i events had been emitted, so each hook call came before its own
        // event.
        EXPECT_EQ(seen.changes[i].second, i) << "the hook ran after the change's event";
    }
    EXPECT_EQ(seen.shows, 0);
}

}  // namespace
}  // namespace quillo::desktop::shell::testing
