// The commands that hand their work to the video tools and the update checker: what the
// context gives them reaches those, and their answers come back in the page's form.

#include <gtest/gtest.h>

#include "desktop/app/recording_events.h"
#include "desktop/commands/tests/service_fixture.h"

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

TEST_F(LongCommands, QuittingEndsTheWaitOfAnInstallation) {
    auto events = std::make_shared<RecordingEventSink>();
    std::stop_source quit;
    with([&](CommandContext& context) {
        context.events = events;
        context.stop = quit.get_token();
    });
    // The daily self-update holds the tools.
    auto held = media_->install_lock().try_acquire();
    ASSERT_TRUE(held);
    quit.request_stop();
    EXPECT_EQ(error(call("media_install")),
              (CommandError{"install_failed", "the installation was canceled"}));
}

TEST_F(LongCommands, TheUpdateCheckAnswersItsTextItsErrorOrNullWhenRestarting) {
    std::stop_source quit;
    std::optional<std::expected<std::optional<std::string>, CommandError>> outcome;
    bool saw_stop = false;
    with([&](CommandContext& context) {
        context.stop = quit.get_token();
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
