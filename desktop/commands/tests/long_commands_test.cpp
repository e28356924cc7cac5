// The commands that hand their work to the video tools and the update checker: what the
// context gives them reaches those, and their answers come back in the page's form.

#include <gtest/gtest.h>

#include "desktop/app/recording_events.h"
#include "desktop/commands/tests/service_fixture.h"
#include "desktop/media/tests/fake_tool.h"

namespace quillo::desktop::commands {
namespace {

class LongCommands : public testing::ServiceFixture {
  protected:
    void SetUp() override { open_services(); }

    void with(const std::function<void(CommandContext&)>& change) {
        auto context = std::make_shared<CommandContext>(*context_);
        change(*context);
        context_ = context;
    }
};

TEST_F(LongCommands, TheProbeAnswersTheVideoToolsCodes) {
    EXPECT_EQ(error(call("media_probe", {{"url", "ftp://v.test/w"}})),
              invalid("paste a link that starts with http:// or https://"));
    EXPECT_EQ(error(call("media_probe", {{"url", " https://v.test/w"}})),
              (CommandError{"tools_missing", "video tools are not installed"}));
}

// Probes whose tool never answers hold only threads of their own: a short call answers beside
// them at once, a newer probe from the same window ends that window's older one, and quitting
// ends them all.
TEST_F(LongCommands, HangingProbesHoldUpNoShortCallAndANewerOneEndsTheOlder) {
    media::testing::FakeTool tool(clock_);
    tool.behave("echo run >> \"$here/runs.log\"; exec sleep 600\n");
    with([&](CommandContext& context) { context.media = tool.media(); });
    auto runs = [&] {
        const std::string log = tool.read("runs.log");
        return std::count(log.begin(), log.end(), '\n');
    };
    auto probe = [&](AnswerSlot& slot, const std::string& window) {
        dispatch_invoke(context_, {"media_probe", {{"url", "https://video.example/w"}},
                                   slot.reply(), window});
    };
    std::vector<AnswerSlot> probes(8);
    for (std::size_t i = 0; i < probes.size(); ++i) {
        probe(probes[i], "window-" + std::to_string(i));
    }
    ASSERT_TRUE(test::wait_for([&] { return runs() == 8; }));

    AnswerSlot list;
    dispatch_invoke(context_, {"list_downloads", Json::object(), list.reply()});
    auto listed = list.wait(std::chrono::seconds(2));
    ASSERT_TRUE(listed) << "list_downloads waited behind the probes";
    EXPECT_TRUE(value(listed->answer).is_array());

    AnswerSlot newer;
    probe(newer, "window-0");
    const CommandError canceled{"probe_failed", "the probe was canceled"};
    auto older = probes[0].wait();
    ASSERT_TRUE(older);
    EXPECT_EQ(error(older->answer), canceled);
    ASSERT_TRUE(test::wait_for([&] { return runs() == 9; }));
    for (std::size_t i = 1; i < probes.size(); ++i) {
        EXPECT_EQ(probes[i].count(), 0) << i;
    }

    long_lane_.stop();
    for (AnswerSlot* slot : {&probes[1], &probes[7], &newer}) {
        auto answered = slot->wait();
        ASSERT_TRUE(answered);
        EXPECT_EQ(error(answered->answer), canceled);
    }
}

TEST_F(LongCommands, AFailedInstallationIsReportedByEventAndAnswer) {
    auto events = std::make_shared<RecordingEventSink>();
    auto folderless = media::new_media_state(std::nullopt, clock_);
    with([&](CommandContext& context) {
        context.events = events;
        context.media = folderless;
    });
    const CommandError failed = error(call("media_install"));
    EXPECT_EQ(failed.code, "install_failed");
    EXPECT_NE(failed.message.find("no folder"), std::string::npos) << failed.message;
    const auto emitted = events->events();
    ASSERT_EQ(emitted.size(), 1U);
    const auto& [name, last] = emitted.back();
    EXPECT_EQ(name, "media_install_progress");
    EXPECT_EQ(last["stage"], "error");
    EXPECT_EQ(last["message"], failed.message);
}

// Quitting stops the long lane: an installation that waits for the tools ends its wait, and
// one asked for afterwards does not start.
TEST_F(LongCommands, QuittingEndsTheWaitOfAnInstallation) {
    auto events = std::make_shared<RecordingEventSink>();
    with([&](CommandContext& context) { context.events = events; });
    // The daily self-update holds the tools.
    auto held = media_->install_lock().try_acquire();
    ASSERT_TRUE(held);
    AnswerSlot waiting;
    dispatch_invoke(context_, {"media_install", Json::object(), waiting.reply()});
    EXPECT_FALSE(waiting.wait(std::chrono::milliseconds(50)));
    long_lane_.stop();
    auto answered = waiting.wait();
    ASSERT_TRUE(answered);
    EXPECT_EQ(error(answered->answer),
              (CommandError{"install_failed", "the installation was canceled"}));
    EXPECT_EQ(std::get<Rejection>(call("media_install")).text,
              "command media_install was canceled");
}

TEST_F(LongCommands, TheUpdateCheckAnswersItsTextItsErrorOrNullWhenRestarting) {
    std::optional<std::expected<std::optional<std::string>, CommandError>> outcome;
    bool saw_stop = false;
    with([&](CommandContext& context) {
        context.check_for_updates = [&](std::stop_token stop) {
            saw_stop = stop.stop_possible();
            return *outcome;
        };
    });
    outcome = std::optional<std::string>("You have the latest version (0.19.0)");
    EXPECT_EQ(value(call("check_for_updates")), "You have the latest version (0.19.0)");
    EXPECT_TRUE(saw_stop);
    outcome = std::unexpected(
        CommandError{"update", "Could not check for updates: connection refused"});
    EXPECT_EQ(error(call("check_for_updates")),
              (CommandError{"update", "Could not check for updates: connection refused"}));
    outcome = std::optional<std::string>();
    EXPECT_EQ(value(call("check_for_updates")), Json());
}

}  // namespace
}  // namespace quillo::desktop::commands
