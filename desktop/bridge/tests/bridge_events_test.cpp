// What the application makes of the bridge's events: page events, the main window, the video
// tools' cookie cache.

#include "desktop/bridge/bridge_events.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "core/tests/manager_fixture.h"
#include "desktop/app/app_settings.h"

namespace quillo::desktop::bridge {
namespace {

// The page's side: every event with its payload as JSON text, and the remembered cookies of
// the video link at the moment of each emission.
class RecordingSink final : public EventSink {
  public:
    // Guarded by the mutex so the records stay whole under concurrent calls. A string payload is a
    // video link. Looking up its cookies at the moment of emission shows whether they were stored
    // before the page was told.
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex);
        emitted.emplace_back(std::string(event), payload.dump());
        if (media && payload.is_string()) {
            cookies_seen.push_back(media::lookup_video_cookies(*media, payload.get<std::string>()));
        }
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> emitted;
    std::shared_ptr<media::Media> media;
    std::vector<std::optional<std::string>> cookies_seen;
};

// Each test opens a manager and a media state in the sandbox. The sink shares that media state, so
// its lookups see what the event handler stored.
class EventsTest : public core::testing::ManagerFixture {
  protected:
    void SetUp() override {
        open_ok();
        media_ = media::new_media_state(sandbox_.path(), clock_);
        sink_->media = media_;
    }
    // with_media set to false makes the media getter return null, as it does before the video
    // tools are registered.
    BridgeEventTargets targets(bool with_media = true) {
        return {.page = sink_,
                .manager = manager_,
                .show_main_window = [this] { ++shows_; },
                .media = [this, with_media] { return with_media ? media_ : nullptr; }};
    }

    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<media::Media> media_;
    int shows_ = 0;
};

// Only the exact text "1" shows the window. An absent setting, "0", "1 " with a trailing space and
// "yes" all give zero shows, yet the handoff event is emitted in every case.
TEST_F(EventsTest, AHandOffShowsTheWindowOnlyWhenTheSettingIsExactlyOne) {
    const struct {
        std::optional<std::string> setting;
        int shows;
    } cases[] = {{std::nullopt, 0}, {"0", 0}, {"1 ", 0}, {"yes", 0}, {"1", 1}};
    for (const auto& c : cases) {
        ASSERT_TRUE(core::set_app_setting(*manager_, app_flags::show_on_handoff.key, c.setting));
        shows_ = 0;
        sink_->emitted.clear();
        on_bridge_event(targets(), Handoff{{"id-1"}, "a.zip", 1});
        EXPECT_EQ(sink_->emitted,
                  (std::vector<std::pair<std::string, std::string>>{
                      {"download_handoff", R"({"ids":["id-1"],"name":"a.zip","count":1})"}}))
            << c.setting.value_or("(absent)");
        EXPECT_EQ(shows_, c.shows) << c.setting.value_or("(absent)");
    }
    // Two in a row: two events, two decisions.
    shows_ = 0;
    sink_->emitted.clear();
    on_bridge_event(targets(), Handoff{{"a", "b"}, std::nullopt, 2});
    on_bridge_event(targets(), Handoff{{"c"}, std::nullopt, 1});
    ASSERT_EQ(sink_->emitted.size(), 2u);
    // A name of none is written as JSON null.
    EXPECT_EQ(sink_->emitted[0].second, R"({"ids":["a","b"],"name":null,"count":2})");
    EXPECT_EQ(shows_, 2);
}

TEST_F(EventsTest, AFailedSettingsReadShowsNothing) {
    ASSERT_TRUE(core::set_app_setting(*manager_, app_flags::show_on_handoff.key, "1"));
    // Dropping the table makes the settings read fail. The event still goes out, but the window
    // stays hidden.
    exec_sql("DROP TABLE settings");
    on_bridge_event(targets(), Handoff{{"x"}, std::nullopt, 1});
    EXPECT_EQ(sink_->emitted.size(), 1u);
    EXPECT_EQ(shows_, 0);
}

TEST_F(EventsTest, ShowOnlyShows) {
    // Show sends no page event; it only raises the window.
    on_bridge_event(targets(), Show{});
    EXPECT_TRUE(sink_->emitted.empty());
    EXPECT_EQ(shows_, 1);
}

TEST_F(EventsTest, AVideoLinkIsOfferedAndItsCookiesRememberedFirst) {
    const std::string link = "https://www.youtube.com/watch?v=1";
    // The first event carries no cookies, so the lookup at emission finds none. The second stores
    // "sid=2" before it emits, so the sink already sees it. Each video event also shows the
    // window.
    on_bridge_event(targets(), Video{link, std::nullopt});
    on_bridge_event(targets(), Video{link, "sid=2"});
    EXPECT_EQ(sink_->emitted,
              (std::vector<std::pair<std::string, std::string>>{
                  {"video_link", "\"" + link + "\""}, {"video_link", "\"" + link + "\""}}));
    // The second emission already found the cookies, so the page's probe will.
    EXPECT_EQ(sink_->cookies_seen,
              (std::vector<std::optional<std::string>>{std::nullopt, "sid=2"}));
    EXPECT_EQ(shows_, 2);
}

TEST_F(EventsTest, AVideoLinkBeforeTheVideoToolsAreRegisteredIsStillOffered) {
    // With no media state the cookies cannot be stored, yet the link is still emitted and the
    // window shown.
    on_bridge_event(targets(false), Video{"https://vimeo.com/1", "sid=3"});
    EXPECT_EQ(sink_->emitted.size(), 1u);
    EXPECT_EQ(media::lookup_video_cookies(*media_, "https://vimeo.com/1"), std::nullopt);
    EXPECT_EQ(shows_, 1);
}

TEST_F(EventsTest, TheCallbackCarriesItsTargets) {
    const BridgeEventCallback callback = make_bridge_event_callback(targets());
    // A copy of the callback carries the same targets, so the calls through both copies add to the
    // one counter.
    const BridgeEventCallback copy = callback;
    copy(Show{});
    callback(Show{});
    EXPECT_EQ(shows_, 2);
}

}  // namespace
}  // namespace quillo::desktop::bridge
