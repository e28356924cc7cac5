// The commands that hand their work to the video tools and the update checker: what the
// context gives them reaches those, and their answers come back in the page's form.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "desktop/app/recording_events.h"
#include "desktop/commands/tests/service_fixture.h"
#include "desktop/media/tests/fake_tool.h"
#include "test/support/gate.h"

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
        dispatch_invoke(
            context_, {"media_probe", {{"url", "https://video.example/w"}}, slot.reply(), window});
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

    long_lane_.stop_others();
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
    long_lane_.stop_others();
    auto answered = waiting.wait();
    ASSERT_TRUE(answered);
    EXPECT_EQ(error(answered->answer),
              (CommandError{"install_failed", "the installation was canceled"}));
    EXPECT_EQ(std::get<Rejection>(call("media_install")).text,
              "command media_install was canceled");
}

// An opener that takes as long as the test wants, as a desktop whose file manager is slow to
// start does.
class SlowOpener final : public platform::Opener {
  public:
    platform::OpenResult open_path(const std::filesystem::path&, std::stop_token) override {
        gate.pass();
        return {};
    }
    platform::OpenResult reveal_path(const std::filesystem::path& path,
                                     std::stop_token stop) override {
        return open_path(path, std::move(stop));
    }
    test::Gate gate;
};

// However many calls of the desktop's opener the page sends, they run four at a time on four
// threads, and every one is answered once the desktop has taken the earlier ones.
TEST_F(LongCommands, ManyOpenerCallsHoldOnlyAFewThreads) {
    auto opener = std::make_shared<SlowOpener>();
    // Also when the test fails, so that no call is left waiting.
    const struct Release {
        test::Gate& gate;
        ~Release() { gate.open(); }
    } release_at_end{opener->gate};
    with([&](CommandContext& context) { context.opener = opener; });
    const std::size_t before = test::process_threads();
    std::vector<AnswerSlot> slots(500);
    for (AnswerSlot& slot : slots) {
        dispatch_invoke(context_, {"open_extension_folder", Json::object(), slot.reply()});
    }
    ASSERT_TRUE(test::wait_for([&] { return opener->gate.waiting() == 4; }));
    EXPECT_LE(test::process_threads(), before + 4);
    EXPECT_EQ(long_lane_.waiting(), 496u);

    AnswerSlot list;
    dispatch_invoke(context_, {"list_downloads", Json::object(), list.reply()});
    ASSERT_TRUE(list.wait(std::chrono::seconds(2))) << "list_downloads waited behind the opener";

    opener->gate.open();
    for (AnswerSlot& slot : slots) {
        auto answered = slot.wait();
        ASSERT_TRUE(answered);
        EXPECT_EQ(value(answered->answer), (program_folder() / "extension").string());
    }
    EXPECT_EQ(opener->gate.most(), 4);
}

// Installations asked for while one runs join it: one installation, whose outcome every call
// gets; one asked for after it ended is an installation of its own.
TEST_F(LongCommands, InstallationsAskedForWhileOneRunsJoinIt) {
    auto events = std::make_shared<RecordingEventSink>();
    with([&](CommandContext& context) {
        context.events = events;
        // Not a web address: an installation fails at its first download.
        context.tool_releases = {.yt_dlp_folder = "ftp://127.0.0.1/yt/",
                                 .ffmpeg_folder = "ftp://127.0.0.1/ff/"};
    });
    auto final_records = [&] {
        const auto emitted = events->events();
        return std::ranges::count_if(emitted, [](const RecordingEventSink::Event& event) {
            return event.second["stage"] == "error" || event.second["stage"] == "done";
        });
    };
    // The daily self-update holds the tools, so the first installation waits for it.
    auto held = media_->install_lock().try_acquire();
    ASSERT_TRUE(held);
    std::vector<AnswerSlot> slots(5);
    for (AnswerSlot& slot : slots) {
        dispatch_invoke(context_, {"media_install", Json::object(), slot.reply()});
    }
    ASSERT_TRUE(test::wait_for([&] { return media_->install_lock().waiting() == 1; }));
    EXPECT_EQ(long_lane_.running(), 1u);
    held->release();

    std::optional<CommandError> first;
    for (AnswerSlot& slot : slots) {
        auto answered = slot.wait(std::chrono::seconds(30));
        ASSERT_TRUE(answered);
        const CommandError failed = error(answered->answer);
        EXPECT_EQ(failed.code, "install_failed");
        if (!first) {
            first = failed;
        }
        EXPECT_EQ(failed, *first);
    }
    EXPECT_EQ(final_records(), 1);

    EXPECT_EQ(error(call("media_install")).code, "install_failed");
    EXPECT_EQ(final_records(), 2);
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
    outcome =
        std::unexpected(CommandError{"update", "Could not check for updates: connection refused"});
    EXPECT_EQ(error(call("check_for_updates")),
              (CommandError{"update", "Could not check for updates: connection refused"}));
    outcome = std::optional<std::string>();
    EXPECT_EQ(value(call("check_for_updates")), Json());
}

}  // namespace
}  // namespace quillo::desktop::commands
