#include "desktop/shell/time_zone_watch.h"

#include <gtest/gtest.h>

#include <mutex>

#include "desktop/app/recording_events.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::shell {
namespace {

// The zone as a test sets it, and how many times the watch has looked.
class Zone {
  public:
    void set(std::optional<std::string> name) {
        std::lock_guard lock(mutex_);
        name_ = std::move(name);
    }
    std::optional<std::string> read() {
        std::lock_guard lock(mutex_);
        ++looks_;
        return name_;
    }
    int looks() {
        std::lock_guard lock(mutex_);
        return looks_;
    }

  private:
    std::mutex mutex_;
    std::optional<std::string> name_;
    int looks_ = 0;
};

// Each step sets the zone, lets one period pass and waits for the look: the page hears of each
// change once, in order, and of nothing while the zone stays.
TEST(TimeZoneWatchTest, TellsThePageOfEachChangeOnce) {
    base::FakeClock clock;
    runtime::TimerService timers(clock);
    RecordingEventSink events;
    Zone zone;
    zone.set("Europe/Berlin");
    TimeZoneWatch watch(events, timers, [&zone] { return zone.read(); });
    watch.start();
    watch.start();
    ASSERT_EQ(zone.looks(), 1);

    struct Step {
        std::optional<std::string> zone;
        std::vector<Json> heard;
    };
    const Step steps[] = {
        {"Europe/Berlin", {}},
        {"Asia/Tokyo", {"Asia/Tokyo"}},
        {"Asia/Tokyo", {"Asia/Tokyo"}},
        {std::nullopt, {"Asia/Tokyo", nullptr}},
        {std::nullopt, {"Asia/Tokyo", nullptr}},
        {"Europe/Berlin", {"Asia/Tokyo", nullptr, "Europe/Berlin"}},
    };
    int looks = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.zone.value_or("none"));
        zone.set(step.zone);
        clock.advance(time_zone_period);
        ++looks;
        // An event follows its look; a wrong one shows as a count that is never reached.
        EXPECT_TRUE(test::wait_for(
            [&] { return zone.looks() == looks && events.events().size() == step.heard.size(); }));
        std::vector<Json> heard;
        for (const auto& [event, payload] : events.events()) {
            EXPECT_EQ(event, event_time_zone);
            heard.push_back(payload);
        }
        EXPECT_EQ(heard, step.heard);
    }
}

}  // namespace
}  // namespace quillo::desktop::shell
