// The settings view and the nine setters, through the dispatch, over a real manager and store.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/live_changes.h"
#include "core/settings.h"
#include "desktop/commands/settings.h"
#include "desktop/commands/tests/service_fixture.h"

namespace quillo::desktop::commands {
namespace {

// The default schedule days. Bit i of the stored mask stands for days[i], so all seven days give
// 127.
const Json every_day = {true, true, true, true, true, true, true};
// The reader accepts this, but set_schedule refuses it when enabled is true and stores mask 0 when
// it is false.
const Json no_day = {false, false, false, false, false, false, false};

// Builds the argument object set_schedule reads under the key "schedule".
Json schedule_arg(bool enabled, std::string start, std::string stop, Json days = every_day) {
    return {{"schedule",
             {{"enabled", enabled}, {"start", start}, {"stop", stop}, {"days", days}}}};
}

// Each test starts with a fresh manager, store and services. view calls get_settings; stored and
// store read and write raw rows directly, skipping the setters' checks.
class Settings : public testing::ServiceFixture {
  protected:
    void SetUp() override { open_services(); }

    Json view() { return value(call("get_settings")); }

    // Returns nullopt both for an absent row and for a failed read. The failed read also fails the
    // test through the EXPECT.
    std::optional<std::string> stored(std::string_view key) {
        auto value = manager_->store->get_setting(key);
        EXPECT_TRUE(value);
        return value ? *value : std::nullopt;
    }
    void store(std::string_view key, std::optional<std::string> text) {
        ASSERT_TRUE(manager_->store->set_setting(key, text));
    }

    // Setters that succeed answer with JSON null.
    void expect_null(const CommandAnswer& answer) { EXPECT_EQ(value(answer), Json()) << describe(answer); }
};

// The text is compared whole, so the member order of the view is fixed as well as its values. The
// defaults are: no global limit, 3 files at once, 8 connections, a disabled 01:00–07:00 schedule
// on every day, and defaultDir set to the Downloads folder.
TEST_F(Settings, AFreshInstallationShowsEveryDefault) {
    const std::string expected =
        R"({"globalLimit":null,"maxActive":3,"defaultDir":)" +
        Json(downloads_folder().string()).dump() +
        R"(,"maxConnections":8,"adaptive":false,"version":"0.19.0",)"
        R"("schedule":{"enabled":false,"start":"01:00","stop":"07:00",)"
        R"("days":[true,true,true,true,true,true,true]},"scheduleOpen":true,"autoUpdate":true,)"
        R"("autostart":true,"showOnHandoff":false,"showOnError":true,"extensionSeen":false,)"
        R"("notifyDone":true,"sortByType":true,"watchClipboard":true,"whenDone":"nothing"})";
    EXPECT_EQ(std::get<JsonText>(call("get_settings")).text, expected);

    // With no Downloads folder available, defaultDir becomes the empty string, not null.
    set_paths(std::nullopt, program_folder());
    EXPECT_EQ(view()["defaultDir"], "");
}

// A flag that defaults to on turns off only for exactly "0"; a flag that defaults to off turns on
// only for exactly "1". Any other text, such as "false", "00", "", "no", "true" or "1 ", shows the
// default.
TEST_F(Settings, FlagsAreReadInTheSenseOfTheirKey) {
    struct Case {
        const char* key;
        const char* field;
        std::optional<std::string> stored;
        bool shown;
    };
    const Case cases[] = {
        {"notify_done", "notifyDone", "0", false},
        {"notify_done", "notifyDone", "false", true},
        {"notify_done", "notifyDone", "00", true},
        {"notify_done", "notifyDone", "", true},
        {"sort_by_type", "sortByType", "0", false},
        {"show_on_error", "showOnError", "0", false},
        {"watch_clipboard", "watchClipboard", "0", false},
        {"auto_update", "autoUpdate", "0", false},
        {"autostart", "autostart", "0", false},
        {"autostart", "autostart", "no", true},
        {"show_on_handoff", "showOnHandoff", "1", true},
        {"show_on_handoff", "showOnHandoff", "true", false},
        {"show_on_handoff", "showOnHandoff", "1 ", false},
        {"extension_seen", "extensionSeen", "1", true},
        {"extension_seen", "extensionSeen", "yes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.stored.value_or("(none)"));
        // Clearing the row after each case puts the flag back to its default before the next case.
        ASSERT_TRUE(core::set_app_setting(*manager_, c.key, c.stored));
        EXPECT_EQ(view()[c.field], c.shown);
        ASSERT_TRUE(core::set_app_setting(*manager_, c.key, std::nullopt));
    }
    ASSERT_TRUE(core::set_app_setting(*manager_, "when_done", "reboot"));
    // whenDone shows the stored text as it is.
    EXPECT_EQ(view()["whenDone"], "reboot");
}

// max_connections is clamped to 1..16 (0 gives 1, 40 gives 16), unparsable text gives the default
// 8, and "+5" gives 5. The schedule row is "enabled;start;stop;mask". Mask 31 (binary 11111) sets
// days[0] to days[4], and mask 64 sets only days[6]. A missing field, hour 24 or a mask above 127
// makes the whole schedule fall back to its default.
TEST_F(Settings, StoredRowsOfTheManagerAreShownAsTheyReadThem) {
    struct Case {
        const char* key;
        std::optional<std::string> stored;
        const char* field;
        Json shown;
    };
    const Json weekdays = {true, true, true, true, true, false, false};
    const Json default_schedule = {
        {"enabled", false}, {"start", "01:00"}, {"stop", "07:00"}, {"days", every_day}};
    const Case cases[] = {
        {"max_connections", "0", "maxConnections", 1},
        {"max_connections", "40", "maxConnections", 16},
        {"max_connections", "abc", "maxConnections", 8},
        {"max_connections", "+5", "maxConnections", 5},
        {"adaptive", "1", "adaptive", true},
        {"schedule", "1;22:00;06:00;31", "schedule",
         {{"enabled", true}, {"start", "22:00"}, {"stop", "06:00"}, {"days", weekdays}}},
        {"schedule", "0;01:00;07:00;64", "schedule",
         {{"enabled", false},
          {"start", "01:00"},
          {"stop", "07:00"},
          {"days", {false, false, false, false, false, false, true}}}},
        {"schedule", "1;22:00;06:00", "schedule", default_schedule},
        {"schedule", "1;24:00;06:00;31", "schedule", default_schedule},
        {"schedule", "1;22:00;06:00;256", "schedule", default_schedule},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.stored.value_or("(none)"));
        // Rows are written raw so that values the setters would refuse or normalize can reach the
        // view.
        store(c.key, c.stored);
        EXPECT_EQ(view()[c.field], c.shown);
        store(c.key, std::nullopt);
    }
}

// The view shows globalLimit as a decimal string but maxActive as a number.
TEST_F(Settings, TheLimitsInForceComeFromTheManager) {
    ASSERT_TRUE(core::store_global_limit(*manager_, 1048576));
    ASSERT_TRUE(core::store_max_active(*manager_, 7));
    const Json shown = view();
    EXPECT_EQ(shown["globalLimit"], "1048576");
    EXPECT_EQ(shown["maxActive"], 7);
}

// The schedule is enabled on all days from 01:00 to 07:00. minute_of_day 180 is 03:00, inside the
// window, so it is open; 720 is 12:00, outside it, so it is closed.
TEST_F(Settings, TheScheduleWindowIsJudgedAtTheLocalTimeOfTheCall) {
    store("schedule", "1;01:00;07:00;127");
    clock_.set_local({.year = 2026, .month = 3, .day = 4, .weekday = 3, .minute_of_day = 180});
    EXPECT_EQ(view()["scheduleOpen"], true);
    clock_.set_local({.year = 2026, .month = 3, .day = 4, .weekday = 3, .minute_of_day = 720});
    EXPECT_EQ(view()["scheduleOpen"], false);
}

// Every setting is first given a non-default value, and the full view is kept. Once the other rows
// fail to read, each of their fields falls back to its default, while defaultDir still reads and
// globalLimit keeps the value in force in the manager.
TEST_F(Settings, AStoreThatFailsFailsTheViewOnlyAtTheDefaultFolder) {
    for (const char* key : {"auto_update", "autostart", "show_on_error", "notify_done",
                            "sort_by_type", "watch_clipboard"}) {
        ASSERT_TRUE(core::set_app_setting(*manager_, key, "0"));
    }
    for (const char* key : {"show_on_handoff", "extension_seen"}) {
        ASSERT_TRUE(core::set_app_setting(*manager_, key, "1"));
    }
    ASSERT_TRUE(core::set_app_setting(*manager_, "when_done", "sleep"));
    ASSERT_TRUE(core::set_app_setting(*manager_, "default_dir", "/srv/dl"));
    store("max_connections", "3");
    store("adaptive", "1");
    store("schedule", "1;02:00;03:00;1");
    ASSERT_TRUE(core::store_global_limit(*manager_, 4096));
    const std::string full = std::get<JsonText>(call("get_settings")).text;

    // Every row but the default folder now fails to read: its value is malformed JSON.
    exec_sql(
        "ALTER TABLE settings RENAME TO kept; CREATE VIEW settings AS SELECT key, CASE WHEN key "
        "= 'app.default_dir' THEN value ELSE json('x') END AS value FROM kept");
    Json failing = view();
    EXPECT_EQ(failing["defaultDir"], "/srv/dl");
    EXPECT_EQ(failing["globalLimit"], "4096");
    EXPECT_EQ(failing["maxActive"], 3);
    EXPECT_EQ(failing["maxConnections"], 8);
    EXPECT_EQ(failing["adaptive"], false);
    EXPECT_EQ(failing["schedule"]["enabled"], false);
    EXPECT_EQ(failing["scheduleOpen"], true);
    for (const char* on : {"autoUpdate", "autostart", "showOnError", "notifyDone", "sortByType",
                           "watchClipboard"}) {
        EXPECT_EQ(failing[on], true) << on;
    }
    EXPECT_EQ(failing["showOnHandoff"], false);
    EXPECT_EQ(failing["extensionSeen"], false);
    EXPECT_EQ(failing["whenDone"], "nothing");
    // Shows that the fallbacks really took effect and the view did not come from values saved
    // earlier.
    EXPECT_NE(failing.dump(), Json::parse(full).dump());

    // With the relation gone, the default folder row cannot be read either. Unlike the other read
    // failures, that one fails get_settings with a storage error.
    exec_sql("DROP VIEW settings");
    EXPECT_EQ(error(call("get_settings")).code, "storage");
}

// Each refused call answers with an invalid error. Afterwards no row exists for any key these
// setters write, and the number of files at once in force is still 3.
TEST_F(Settings, SettersRefuseBadValuesAndWriteNothing) {
    // A regular file, used to show that a path which exists but is not a folder is refused.
    const std::string file = (sandbox_ / "a-file").string();
    { std::ofstream(file) << "x"; }
    struct Case {
        const char* command;
        Json args;
        const char* message;
    };
    // Times must be valid hours and minutes (24:00 and 12:60 are refused), and start is checked
    // before stop. set_flag accepts only its own keys: extension_seen and auto_update are refused
    // there, as are variants in case or spacing. A folder must be an absolute path to an existing
    // directory.
    const Case cases[] = {
        {"set_global_limit", {{"limit", "1.5"}}, "limit must be a whole number of bytes per second"},
        {"set_global_limit", {{"limit", "-5"}}, "limit must be a whole number of bytes per second"},
        {"set_global_limit", {{"limit", "+"}}, "limit must be a whole number of bytes per second"},
        {"set_global_limit", {{"limit", "5 MB"}}, "limit must be a whole number of bytes per second"},
        {"set_max_active", {{"count", 0}}, "files at once must be between 1 and 20"},
        {"set_max_active", {{"count", 21}}, "files at once must be between 1 and 20"},
        {"set_connections", {{"count", 0}, {"adaptive", true}}, "connections must be between 1 and 16"},
        {"set_connections", {{"count", 17}, {"adaptive", true}}, "connections must be between 1 and 16"},
        {"set_schedule", schedule_arg(true, "", "07:00"), "start time must be HH:MM"},
        {"set_schedule", schedule_arg(true, "24:00", "07:00"), "start time must be HH:MM"},
        {"set_schedule", schedule_arg(true, "12:60", "07:00"), "start time must be HH:MM"},
        {"set_schedule", schedule_arg(true, "x", "y"), "start time must be HH:MM"},
        {"set_schedule", schedule_arg(true, "01:00", "x"), "stop time must be HH:MM"},
        {"set_schedule", schedule_arg(true, "01:00", "07:00", no_day), "choose at least one day"},
        {"set_flag", {{"key", "extension_seen"}, {"enabled", true}}, "unknown setting"},
        {"set_flag", {{"key", "Notify_done"}, {"enabled", true}}, "unknown setting"},
        {"set_flag", {{"key", " notify_done"}, {"enabled", true}}, "unknown setting"},
        {"set_flag", {{"key", "auto_update"}, {"enabled", true}}, "unknown setting"},
        {"set_when_done", {{"action", "Sleep"}}, "unknown action"},
        {"set_when_done", {{"action", "restart"}}, "unknown action"},
        {"set_when_done", {{"action", ""}}, "unknown action"},
        {"set_when_done", {{"action", "sleep "}}, "unknown action"},
        {"set_default_dir", {{"dir", "relative/dir"}}, "choose an existing folder"},
        {"set_default_dir", {{"dir", "C:"}}, "choose an existing folder"},
        {"set_default_dir", {{"dir", file}}, "choose an existing folder"},
        {"set_default_dir", {{"dir", (sandbox_ / "gone").string()}}, "choose an existing folder"},
        {"set_default_dir", {{"dir", ""}}, "choose an existing folder"},
        // The system would see only the existing folder before the NUL.
        {"set_default_dir", {{"dir", sandbox_.path().string() + std::string("\0/gone", 6)}},
         "choose an existing folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        EXPECT_EQ(error(call(c.command, c.args)), invalid(c.message));
    }
    // Program flags and the default folder are kept under the "app." prefix; the manager's
    // settings use bare keys.
    for (const char* key : {"global_limit", "max_active_files", "max_connections", "adaptive",
                            "schedule", "app.extension_seen", "app.notify_done",
                            "app.auto_update", "app.when_done", "app.default_dir"}) {
        EXPECT_EQ(stored(key), std::nullopt) << key;
    }
    EXPECT_EQ(core::current_max_active(*manager_), 3);
}

// The setters trim whitespace, no-break and ideographic spaces included, and normalize before
// storing. For example, " 2048 " is stored as "2048", and "8:30" as "08:30". A limit that is null,
// blank, zero or absent removes the row. A schedule is stored as enabled;start;stop;mask, with
// every day as 127. Flags are stored as "0" or "1".
TEST_F(Settings, SettersStoreWhatTheirReadersTake) {
    const std::filesystem::path folder = sandbox_ / "my downloads";
    std::filesystem::create_directories(folder);
    struct Case {
        const char* command;
        Json args;
        const char* key;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {"set_global_limit", {{"limit", " 2048 "}}, "global_limit", "2048"},
        {"set_global_limit", {{"limit", nullptr}}, "global_limit", std::nullopt},
        {"set_global_limit", {{"limit", "4096"}}, "global_limit", "4096"},
        {"set_global_limit", {{"limit", ""}}, "global_limit", std::nullopt},
        {"set_global_limit", {{"limit", "   "}}, "global_limit", std::nullopt},
        {"set_global_limit", {{"limit", "0"}}, "global_limit", std::nullopt},
        {"set_global_limit", {{"limit", "+0"}}, "global_limit", std::nullopt},
        {"set_global_limit", Json::object(), "global_limit", std::nullopt},
        {"set_max_active", {{"count", 1}}, "max_active_files", "1"},
        {"set_max_active", {{"count", 20}}, "max_active_files", "20"},
        {"set_connections", {{"count", 16}, {"adaptive", false}}, "max_connections", "16"},
        {"set_connections", {{"count", 1}, {"adaptive", true}}, "adaptive", "1"},
        {"set_schedule", schedule_arg(true, " 08:30 ", "17:00"), "schedule", "1;08:30;17:00;127"},
        {"set_schedule", schedule_arg(true, "8:30", "9:05"), "schedule", "1;08:30;09:05;127"},
        // No-break and ideographic spaces come off as they do off the other number fields.
        {"set_schedule", schedule_arg(true, "\u00a008:30", "17:00\u3000"), "schedule",
         "1;08:30;17:00;127"},
        {"set_global_limit", {{"limit", "\u00a02048"}}, "global_limit", "2048"},
        {"set_schedule", schedule_arg(false, "05:00", "05:00", no_day), "schedule",
         "0;05:00;05:00;0"},
        {"set_auto_update", {{"enabled", false}}, "app.auto_update", "0"},
        {"set_auto_update", {{"enabled", true}}, "app.auto_update", "1"},
        {"set_flag", {{"key", "notify_done"}, {"enabled", false}}, "app.notify_done", "0"},
        {"set_flag", {{"key", "sort_by_type"}, {"enabled", false}}, "app.sort_by_type", "0"},
        {"set_flag", {{"key", "show_on_error"}, {"enabled", false}}, "app.show_on_error", "0"},
        {"set_flag", {{"key", "show_on_handoff"}, {"enabled", true}}, "app.show_on_handoff", "1"},
        {"set_flag", {{"key", "watch_clipboard"}, {"enabled", false}}, "app.watch_clipboard", "0"},
        {"set_when_done", {{"action", "sleep"}}, "app.when_done", "sleep"},
        {"set_when_done", {{"action", "shutdown"}}, "app.when_done", "shutdown"},
        {"set_when_done", {{"action", "nothing"}}, "app.when_done", "nothing"},
        {"set_default_dir", {{"dir", "  " + folder.string() + "\t"}}, "app.default_dir",
         folder.string()},
    };
    // The cases share one store, so each key ends with its last write. This is why the view below
    // shows no days and one adaptive connection.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        expect_null(call(c.command, c.args));
        EXPECT_EQ(stored(c.key), c.stored);
    }
    const Json shown = view();
    EXPECT_EQ(shown["schedule"]["days"], no_day);
    EXPECT_EQ(shown["defaultDir"], folder.string());
    EXPECT_EQ(shown["maxConnections"], 1);
    EXPECT_EQ(shown["adaptive"], true);
}

// The limits in force in the manager change as soon as each setter answers, and "0" clears the
// global limit.
TEST_F(Settings, TheLimitsTakeEffectAtOnce) {
    expect_null(call("set_global_limit", {{"limit", "1048576"}}));
    EXPECT_EQ(core::current_global_limit(*manager_), 1048576U);
    expect_null(call("set_global_limit", {{"limit", "0"}}));
    EXPECT_EQ(core::current_global_limit(*manager_), std::nullopt);
    expect_null(call("set_max_active", {{"count", 12}}));
    EXPECT_EQ(core::current_max_active(*manager_), 12U);
    EXPECT_EQ(view()["maxActive"], 12);
}

// With the window closed, two queued downloads do not start. Disabling the schedule starts one,
// within the limit of 1, and raising the count starts the other. Enabling 01:00–07:00 again at
// 00:00 closes the window, which cancels both runs and puts them back in the queue.
TEST_F(Settings, TheScheduleAndTheCountAtOnceActOnTheQueueAtOnce) {
    // The fake clock's local time is 00:00.
    close_schedule();
    const base::Uuid first = add("https://h.test/first.bin");
    const base::Uuid second = add("https://h.test/second.bin");
    expect_null(call("set_max_active", {{"count", 1}}));
    EXPECT_EQ(engine_.started(), 0U);

    expect_null(call("set_schedule", schedule_arg(false, "01:00", "07:00")));
    ASSERT_TRUE(engine_.wait_started(1));
    expect_null(call("set_max_active", {{"count", 2}}));
    ASSERT_TRUE(engine_.wait_started(2));

    expect_null(call("set_schedule", schedule_arg(true, "01:00", "07:00")));
    // Each cancelled run is finished as Canceled, so the manager sees it end before the rows are
    // checked.
    for (std::size_t run = 0; run < 2; ++run) {
        EXPECT_TRUE(engine_.run(run).token.is_cancelled());
        engine_.finish(engine_.run(run).job.url,
                       std::unexpected(engine::DownloadError::Canceled{}));
    }
    for (const base::Uuid& id : {first, second}) {
        ASSERT_TRUE(wait_not_running(id));
        EXPECT_EQ(row(id).state, store::DownloadState::Queued);
        EXPECT_EQ(row(id).reason, "Waiting for the download schedule");
    }
}

// The triggers make every insert, update and delete on settings abort. Each setter then answers
// storage, and the limits in memory stay at 500 and 3. The start at login switch is never called,
// so it is reached only after a successful write.
TEST_F(Settings, FailedWritesChangeNothingInMemory) {
    ASSERT_TRUE(core::store_global_limit(*manager_, 500));
    exec_sql(
        "CREATE TRIGGER no_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'full'); "
        "END; CREATE TRIGGER no_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, "
        "'full'); END; CREATE TRIGGER no_delete BEFORE DELETE ON settings BEGIN SELECT "
        "RAISE(ABORT, 'full'); END;");
    const std::pair<const char*, Json> cases[] = {
        {"set_global_limit", {{"limit", "900"}}},
        {"set_global_limit", {{"limit", nullptr}}},
        {"set_max_active", {{"count", 9}}},
        {"set_connections", {{"count", 4}, {"adaptive", true}}},
        {"set_schedule", schedule_arg(true, "01:00", "02:00")},
        {"set_auto_update", {{"enabled", false}}},
        {"set_autostart", {{"enabled", false}}},
        {"set_flag", {{"key", "notify_done"}, {"enabled", false}}},
        {"set_when_done", {{"action", "sleep"}}},
        {"set_default_dir", {{"dir", sandbox_.path().string()}}},
    };
    for (const auto& [command, args] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(error(call(command, args)).code, "storage");
    }
    EXPECT_EQ(core::current_global_limit(*manager_), 500U);
    EXPECT_EQ(core::current_max_active(*manager_), 3U);
    EXPECT_TRUE(autostart_->calls().empty());
}

// set_connections writes max_connections and then adaptive as two separate writes. A failure on
// the second write leaves the first one stored.
TEST_F(Settings, ConnectionsKeepTheFirstWriteWhenTheSecondFails) {
    exec_sql(
        "CREATE TRIGGER no_adaptive BEFORE INSERT ON settings WHEN NEW.key = 'adaptive' BEGIN "
        "SELECT RAISE(ABORT, 'full'); END;");
    EXPECT_EQ(error(call("set_connections", {{"count", 5}, {"adaptive", true}})).code, "storage");
    EXPECT_EQ(stored("max_connections"), "5");
    EXPECT_EQ(stored("adaptive"), std::nullopt);
}

// Each call stores app.autostart and then passes the value to the start at login switch. When the
// switch fails, the command still answers null and the stored value stands.
TEST_F(Settings, StartAtLoginFollowsEachWriteAndItsFailureIsOnlyLogged) {
    expect_null(call("set_autostart", {{"enabled", false}}));
    EXPECT_EQ(stored("app.autostart"), "0");
    expect_null(call("set_autostart", {{"enabled", true}}));
    EXPECT_EQ(autostart_->calls(), (std::vector<bool>{false, true}));

    autostart_->fail("removing the entry: Permission denied");
    expect_null(call("set_autostart", {{"enabled", false}}));
    EXPECT_EQ(stored("app.autostart"), "0");
    EXPECT_EQ(autostart_->calls(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(view()["autostart"], false);

    std::ostringstream log;
    // The direct call takes a log stream, returns success even though the switch failed, and
    // writes the switch's message after "start at login: ".
    EXPECT_TRUE(commands::set_autostart(*manager_, *autostart_, true, log));
    EXPECT_EQ(log.str(), "start at login: removing the entry: Permission denied\n");
}

}  // namespace
}  // namespace quillo::desktop::commands
