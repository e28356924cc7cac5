/*
 * Exercises the command dispatch end to end over a real manager: how a command name is matched,
 * which thread answers, and the exact texts and codes of rejections and errors. Unknown names are
 * answered before dispatch_invoke returns, while known ones run on the pool, so most tests go
 * through the fixture's call, which waits for the answer. Argument checks yield a Rejection naming
 * the command and the key, while handler failures yield a CommandError with a code. Further tests
 * cover missing services, many calls at once, and a call dropped together with its pool.
 */
#include "desktop/commands/dispatch.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "desktop/commands/tests/command_fixture.h"
#include "desktop/media/media.h"
#include "test/support/scoped_time_zone.h"

namespace quillo::desktop::commands {
namespace {

using testing::AnswerSlot;

// Adds a media state rooted in the sandbox to a copy of the fixture's context, so media commands
// reach their argument checks; the context is shared as const, hence the copy.
class Dispatch : public testing::CommandFixture {
  protected:
    void SetUp() override {
        open_commands();
        auto context = std::make_shared<CommandContext>(*context_);
        context->media = media::new_media_state(sandbox_.path());
        context_ = context;
    }

    // Both helpers record a failure naming what came instead and return an empty value, so a
    // mismatched case fails without stopping the loop.
    Rejection rejection(const CommandAnswer& answer) {
        const auto* r = std::get_if<Rejection>(&answer);
        EXPECT_NE(r, nullptr) << describe(answer);
        return r ? *r : Rejection{};
    }
    CommandError error(const CommandAnswer& answer) {
        const auto* e = std::get_if<CommandError>(&answer);
        EXPECT_NE(e, nullptr) << describe(answer);
        return e ? *e : CommandError{};
    }
};

// A new name shorter than 8 or longer than 21 characters, or a thirty-first name, fails here until
// the bounds or the count are updated.
TEST_F(Dispatch, TheTableHoldsThirtyDistinctNames) {
    const auto names = command_names();
    ASSERT_EQ(names.size(), 30u);
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 30u);
    for (std::string_view name : names) {
        EXPECT_GE(name.size(), 8u) << name;
        EXPECT_LE(name.size(), 21u) << name;
    }
}

// Names that differ only in case, that have white space around or after them, that are a prefix or
// an extension, or that are empty are all refused: the match is exact.
TEST_F(Dispatch, OnlyExactNamesMatchAndOthersAreRejectedAtOnce) {
    for (const char* name : {"List_downloads", "LIST_DOWNLOADS", "list_downloads ", " list_downloads",
                             "list", "list_download", "list_downloadsx", "", "set_fla",
                             "open_extension_folder_", "list_downloads\n", "pause"}) {
        SCOPED_TRACE(name);
        AnswerSlot slot;
        EXPECT_FALSE(dispatch_invoke(context_, {name, Json::object(), slot.reply()}));
        // Answered before dispatch_invoke returned, without the pool.
        ASSERT_EQ(slot.count(), 1);
        // A zero budget suffices because the reply was already given on this thread.
        auto answered = slot.wait(std::chrono::milliseconds(0));
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->thread, std::this_thread::get_id());
        EXPECT_EQ(rejection(answered->answer).text, std::string("Command ") + name + " not found");
    }
}

// list_downloads on a freshly opened manager answers an empty array; the answering thread differs
// from the caller's because the handler ran on the pool.
TEST_F(Dispatch, EveryCallRunsOnThePoolNotOnTheCallersThread) {
    AnswerSlot slot;
    EXPECT_TRUE(dispatch_invoke(context_, {"list_downloads", Json::object(), slot.reply()}));
    auto answered = slot.wait();
    ASSERT_TRUE(answered);
    EXPECT_NE(answered->thread, std::this_thread::get_id());
    EXPECT_EQ(value(answered->answer), Json::array());
}

// The page shows dates in the zone the local time is read in, named at each call.
TEST_F(Dispatch, TheTimeZoneIsNamedAsTheProcessReadsIt) {
    // Skips where the zone file is absent, since the named zone could not be read.
    if (!std::filesystem::is_regular_file("/usr/share/zoneinfo/Asia/Tokyo")) {
        GTEST_SKIP() << "no zone database";
    }
    test::ScopedTimeZone tz("Asia/Tokyo");
    EXPECT_EQ(value(call("time_zone")), "Asia/Tokyo");
    // A POSIX rule such as JST-9 carries no zone name, so the answer is null.
    tz.set("JST-9");
    EXPECT_EQ(value(call("time_zone")), nullptr);
}

TEST_F(Dispatch, AMissingKeyNamesTheFirstKeyOfTheCommand) {
    const std::string id = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    struct Case {
        const char* command;
        Json args;
        const char* key;
    };
    // Each case leaves out one or more required keys; the key named is the first absent one the
    // handler reads. "Id" with a capital counts as absent, and set_priority with only a bad
    // priority still names id because id is read first.
    const Case cases[] = {
        {"get_details", Json::object(), "id"},
        {"add_downloads", {{"urls", {"https://a.test/"}}}, "request"},
        {"pause_download", Json::object(), "id"},
        {"resume_download", {{"Id", id}}, "id"},
        {"restart_download", Json::object(), "id"},
        {"cancel_download", Json::object(), "id"},
        {"remove_history", Json::object(), "id"},
        {"set_priority", Json::object(), "id"},
        {"set_priority", {{"priority", "bad"}}, "id"},
        {"set_priority", {{"id", id}}, "priority"},
        {"set_file_limit", {{"limit", "5"}}, "id"},
        {"set_when_done", Json::object(), "action"},
        {"set_flag", {{"key", "notify_done"}}, "enabled"},
        {"set_flag", {{"enabled", true}}, "key"},
        {"set_autostart", Json::object(), "enabled"},
        {"set_auto_update", Json::object(), "enabled"},
        {"set_schedule", Json::object(), "schedule"},
        {"set_connections", {{"adaptive", true}}, "count"},
        {"set_connections", {{"count", 4}}, "adaptive"},
        {"set_default_dir", Json::object(), "dir"},
        {"set_max_active", Json::object(), "count"},
        {"open_file", Json::object(), "id"},
        {"show_in_folder", Json::object(), "id"},
        {"media_add", {{"format", "video:1080"}}, "url"},
        {"media_add", {{"url", "https://v.test/"}}, "format"},
        {"media_probe", Json::object(), "url"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        EXPECT_EQ(rejection(call(c.command, c.args)).text,
                  std::string("command ") + c.command + " missing required key " + c.key);
    }
}

TEST_F(Dispatch, AWrongTypeIsRejectedWithTheReadersReason) {
    struct Case {
        const char* command;
        Json args;
        const char* text;
    };
    // The number reader accepts the full unsigned 64-bit range, 0 to 18446744073709551615, and
    // refuses fractions, negatives, strings and null, naming the JSON type and value found.
    const Case cases[] = {
        {"set_max_active", {{"count", 2.5}},
         "invalid args `count` for command `set_max_active`: invalid type: floating point "
         "`2.5`, expected a whole number from 0 to 18446744073709551615"},
        {"set_max_active", {{"count", -1}},
         "invalid args `count` for command `set_max_active`: invalid value: integer `-1`, "
         "expected a whole number from 0 to 18446744073709551615"},
        {"set_max_active", {{"count", "3"}},
         "invalid args `count` for command `set_max_active`: invalid type: string \"3\", "
         "expected a whole number from 0 to 18446744073709551615"},
        {"set_max_active", {{"count", nullptr}},
         "invalid args `count` for command `set_max_active`: invalid type: null, expected a "
         "whole number from 0 to 18446744073709551615"},
        {"get_details", {{"id", nullptr}},
         "invalid args `id` for command `get_details`: invalid type: null, expected a string"},
        {"pause_download", {{"id", 5}},
         "invalid args `id` for command `pause_download`: invalid type: integer `5`, expected "
         "a string"},
        {"set_flag", {{"key", "notify_done"}, {"enabled", "true"}},
         "invalid args `enabled` for command `set_flag`: invalid type: string \"true\", "
         "expected true or false"},
        {"set_file_limit", {{"id", "x"}, {"limit", 2500}},
         "invalid args `limit` for command `set_file_limit`: invalid type: integer `2500`, "
         "expected a string or null"},
        {"set_priority", {{"id", "x"}, {"priority", nullptr}},
         "invalid args `priority` for command `set_priority`: invalid type: null, expected a "
         "string"},
        {"add_downloads", {{"request", "https://a.test/"}},
         "invalid args `request` for command `add_downloads`: invalid type: string "
         "\"https://a.test/\", expected an add request object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        EXPECT_EQ(rejection(call(c.command, c.args)).text, c.text);
    }
}

TEST_F(Dispatch, ExtraMembersAreIgnoredAndOptionalKeysMayBeMissing) {
    // Unknown members such as extra are ignored, and list_downloads does not use id at all.
    EXPECT_EQ(value(call("list_downloads", {{"id", "x"}, {"extra", {1, 2}}})), Json::array());
    // set_file_limit without `limit` means no limit; the id is still checked first.
    EXPECT_EQ(error(call("set_file_limit", {{"id", "x"}})),
              (CommandError{"invalid", "unknown download id"}));
    // A well-formed id that names no added download still answers null here, unlike the malformed
    // x above.
    EXPECT_EQ(value(call("set_file_limit",
                         {{"id", "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"}, {"other", true}})),
              nullptr);
}

TEST_F(Dispatch, CommandErrorsCarryTheCodeFirst) {
    // The leading space makes the id malformed, so the lookup answers the invalid code; to_json
    // writes code before message.
    const CommandError e = error(call("get_details", {{"id", " 0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"}}));
    EXPECT_EQ(to_json(e).dump(), R"({"code":"invalid","message":"unknown download id"})");
    // A byte that is not valid UTF-8 in a message is written as the replacement character, and the
    // dump does not fail.
    EXPECT_EQ(to_json(CommandError{"storage", "bad \xff byte"}).dump(),
              R"({"code":"storage","message":"bad )"
              "\xef\xbf\xbd"
              R"( byte"})");
}

TEST_F(Dispatch, CommandsWithoutTheirServiceAnswerUnavailableAfterReadingTheirArguments) {
    const std::string id = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    // Each of these needs a service this context lacks. The answer is the unavailable code, not a
    // rejection, because the required arguments are present and are read first.
    const std::pair<const char*, Json> cases[] = {
        {"set_autostart", {{"enabled", true}}},
        {"open_file", {{"id", id}}},
        {"show_in_folder", {{"id", id}}},
        {"open_extension_folder", Json::object()},
        {"clipboard_link", Json::object()},
        {"media_install", Json::object()},
        {"check_for_updates", Json::object()},
    };
    for (const auto& [command, args] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(error(call(command, args)).code, "unavailable");
    }
    // Media commands answer unavailable once the media state is removed; url and format are both
    // supplied, so no argument check answers first.
    auto without_media = std::make_shared<CommandContext>(*context_);
    without_media->media = nullptr;
    context_ = without_media;
    for (const char* command : {"media_add", "media_status", "media_probe"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(error(call(command, {{"url", "https://v.test/w"}, {"format", "video:1080"}})).code,
                  "unavailable");
    }
    // With its key missing, set_autostart is rejected before it could report unavailable.
    EXPECT_EQ(std::get<Rejection>(call("set_autostart")).text,
              "command set_autostart missing required key enabled");
}

TEST_F(Dispatch, WithoutTheManagerOrThePoolCommandsAnswerUnavailable) {
    auto bare = std::make_shared<CommandContext>();
    bare->pool = &pool_;
    bare->long_lane = &long_lane_;
    context_ = bare;
    EXPECT_EQ(error(call("list_downloads")),
              (CommandError{"unavailable", "the download manager is not available"}));
    // Framework values come before the page's arguments.
    EXPECT_EQ(error(call("get_details")).code, "unavailable");

    // With no pool at all, the call is answered at once on this thread, so a zero budget waits for
    // nothing; dispatch_invoke still returns true because the name was found.
    AnswerSlot slot;
    EXPECT_TRUE(dispatch_invoke(std::make_shared<CommandContext>(),
                                {"list_downloads", Json::object(), slot.reply()}));
    auto answered = slot.wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(answered);
    EXPECT_EQ(error(answered->answer).code, "unavailable");
}

TEST_F(Dispatch, ConcurrentCallsEachGetTheirOwnReply) {
    const base::Uuid a = add("https://h.test/a.bin");
    const base::Uuid b = add("https://h.test/b.bin");
    close_schedule();
    // Forty rounds of two pauses and a details lookup put 120 calls in flight on four pool
    // threads; odd rounds ask for the details of the malformed id bad.
    constexpr int rounds = 40;
    std::vector<AnswerSlot> slots(rounds * 3);
    for (int i = 0; i < rounds; ++i) {
        dispatch_invoke(context_, {"pause_download", {{"id", a.to_string()}}, slots[3 * i].reply()});
        dispatch_invoke(context_,
                        {"pause_download", {{"id", b.to_string()}}, slots[3 * i + 1].reply()});
        dispatch_invoke(context_, {"get_details", {{"id", i % 2 ? "bad" : a.to_string()}},
                                   slots[3 * i + 2].reply()});
    }
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 3; ++k) {
            auto answered = slots[3 * i + k].wait();
            ASSERT_TRUE(answered) << i << "/" << k;
            // Each reply runs exactly once and lands in its own slot: pauses give null, odd rounds
            // the unknown id error, and even rounds the details of a.
            EXPECT_EQ(slots[3 * i + k].count(), 1);
            if (k < 2) {
                EXPECT_EQ(value(answered->answer), nullptr);
            } else if (i % 2) {
                EXPECT_EQ(error(answered->answer).message, "unknown download id");
            } else {
                EXPECT_EQ(value(answered->answer)["download"]["id"], a.to_string());
            }
        }
    }
    // Repeated pauses of a download that is already paused still answer null and leave it paused.
    EXPECT_EQ(row(a).state, store::DownloadState::Paused);
    EXPECT_EQ(row(b).state, store::DownloadState::Paused);
}

TEST_F(Dispatch, ACallStillQueuedWhenThePoolGoesIsAnsweredAsCanceled) {
    // With a pool of one thread, the task spawned next occupies that thread, so the list call can
    // only wait in the queue.
    auto pool = std::make_unique<runtime::ThreadPool>(1);
    auto context = std::make_shared<CommandContext>(*context_);
    context->pool = pool.get();
    // The pool's only thread is held until the dropped call has been answered.
    std::latch dropped(1);
    (void)pool->spawn([&dropped] { dropped.wait(); });
    AnswerSlot slot;
    // The reply also releases the latch. The only thing that ends the blocking task is the dropped
    // call being answered, so pool.reset can finish.
    ASSERT_TRUE(dispatch_invoke(context, {"list_downloads", Json::object(),
                                          [&, reply = slot.reply()](CommandAnswer a) mutable {
                                              reply(std::move(a));
                                              dropped.count_down();
                                          }}));
    // Dropping the pool answers the still-queued call once, with a canceled rejection, before
    // reset returns.
    pool.reset();
    auto answered = slot.wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(answered);
    EXPECT_EQ(slot.count(), 1);
    EXPECT_EQ(rejection(answered->answer).text, "command list_downloads was canceled");
}

}  // namespace
}  // namespace quillo::desktop::commands
