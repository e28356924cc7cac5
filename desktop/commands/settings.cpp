/*
 * Implements the settings commands over the manager's stored settings. get_settings gathers the
 * stored values into one JSON object for the page. Each setter validates its input first and
 * answers invalid without writing anything. It then writes and answers null or the store's error,
 * through stored and failed. The schedule's day switches are a bit mask in core::Schedule and a
 * bool array in ScheduleDto; schedule_view and set_schedule convert between the two.
 */
#include "desktop/commands/settings.h"

#include <array>
#include <ostream>

#include "base/utf8.h"
#include "core/live_changes.h"
#include "core/schedule.h"
#include "core/settings.h"
#include "desktop/app/app_settings.h"
#include "desktop/app/start_at_login.h"
#include "desktop/commands/folders.h"
#include "desktop/commands/views.h"
#include "desktop/config/config.h"

namespace quillo::desktop::commands {

namespace {

// Upper bound for set_max_active; its rejection message repeats the 20.
constexpr std::uint64_t max_active_limit = 20;

// The switches the page may set with set_flag; the others have setters of their own or are
// written only by the program.
constexpr std::array<AppFlag, 5> page_flags = {app_flags::notify_done, app_flags::sort_by_type,
                                               app_flags::show_on_error, app_flags::show_on_handoff,
                                               app_flags::watch_clipboard};

// Returns std::unexpected, so it converts into any expected result whose error is a CommandError.
std::unexpected<CommandError> failed(core::ManagerError error) {
    return std::unexpected(to_command_error(std::move(error)));
}

// A successful write answers null.
CommandResult stored(std::expected<void, core::ManagerError> written) {
    if (!written) {
        return failed(std::move(written.error()));
    }
    return null_answer();
}

Json schedule_view(const core::Schedule& schedule) {
    ScheduleDto view{.enabled = schedule.enabled,
                     .start = core::format_hhmm(schedule.start),
                     .stop = core::format_hhmm(schedule.stop)};
    for (std::size_t day = 0; day < view.days.size(); ++day) {
        // Bit n of the mask is days[n], Monday first: mask 0b0000101 gives Monday and Wednesday.
        view.days[day] = (schedule.days >> day & 1U) != 0;
    }
    return to_json(view);
}

}  // namespace

CommandResult get_settings(core::DownloadManager& manager, const PathResolver& paths) {
    auto default_dir = core::get_app_setting(manager, setting_default_dir);
    // Only a failure to read this setting fails the whole command; the reads below are not
    // checked.
    if (!default_dir) {
        return failed(std::move(default_dir.error()));
    }
    std::string dir;
    // A stored folder wins. Without one the system Downloads folder is shown, and when neither
    // exists the folder is empty text.
    if (*default_dir) {
        dir = std::move(**default_dir);
    } else if (auto downloads = paths.downloads_folder()) {
        dir = downloads->native();
    }

    Json::object_t view;
    // 17 is the number of members added below.
    view.reserve(17);
    const auto limit = core::current_global_limit(manager);
    // The limit is sent as text from decimal_text, and no limit is sent as null.
    view.emplace_back("globalLimit", limit ? Json(decimal_text(*limit)) : Json());
    view.emplace_back("maxActive", core::current_max_active(manager));
    // Bytes that are no text become U+FFFD when the answer is written.
    view.emplace_back("defaultDir", std::move(dir));
    view.emplace_back("maxConnections", core::read_max_connections(manager));
    view.emplace_back("adaptive", core::adaptive_enabled(manager));
    view.emplace_back("version", config::version);
    view.emplace_back("schedule", schedule_view(core::load_schedule(manager)));
    view.emplace_back("scheduleOpen", core::schedule_open(manager));
    view.emplace_back("autoUpdate", read_app_flag(manager, app_flags::auto_update));
    view.emplace_back("autostart", autostart_enabled(manager));
    view.emplace_back("showOnHandoff", read_app_flag(manager, app_flags::show_on_handoff));
    view.emplace_back("showOnError", read_app_flag(manager, app_flags::show_on_error));
    view.emplace_back("extensionSeen", read_app_flag(manager, app_flags::extension_seen));
    view.emplace_back("notifyDone", read_app_flag(manager, app_flags::notify_done));
    view.emplace_back("sortByType", read_app_flag(manager, app_flags::sort_by_type));
    view.emplace_back("watchClipboard", read_app_flag(manager, app_flags::watch_clipboard));
    auto when_done = core::get_app_setting(manager, setting_when_done);
    // A whenDone setting that is missing or fails to read shows as "nothing".
    view.emplace_back("whenDone", when_done && *when_done ? std::move(**when_done)
                                                          : std::string("nothing"));
    return json_text(Json(std::move(view)));
}

CommandResult set_global_limit(core::DownloadManager& manager,
                               const std::optional<std::string>& limit) {
    // Missing, blank or zero text becomes no limit, and the store is written with that.
    auto rate = parse_rate_limit(limit);
    if (!rate) {
        return std::unexpected(std::move(rate.error()));
    }
    return stored(core::store_global_limit(manager, *rate));
}

CommandResult set_max_active(core::DownloadManager& manager, std::uint64_t count) {
    // Accepts 1 through 20: both 0 and 21 are refused.
    if (count < 1 || count > max_active_limit) {
        return std::unexpected(invalid("files at once must be between 1 and 20"));
    }
    return stored(core::store_max_active(manager, count));
}

CommandResult set_connections(core::DownloadManager& manager, std::uint64_t count,
                              bool adaptive) {
    // The check uses core's bounds; the message states them as 1 and 16.
    if (count < core::min_connections || count > core::max_connections) {
        return std::unexpected(invalid("connections must be between 1 and 16"));
    }
    // The count is written first. If that fails, adaptive is not written. If the adaptive write
    // fails, the new count stays stored.
    if (auto written = core::store_max_connections(manager, count); !written) {
        return failed(std::move(written.error()));
    }
    return stored(core::store_adaptive(manager, adaptive));
}

CommandResult set_schedule(core::DownloadManager& manager, const ScheduleDto& schedule) {
    // Both times are parsed before the days, so a bad start is reported even when the stop is also
    // bad.
    const auto start = core::parse_hhmm(schedule.start);
    if (!start) {
        return std::unexpected(invalid("start time must be HH:MM"));
    }
    const auto stop = core::parse_hhmm(schedule.stop);
    if (!stop) {
        return std::unexpected(invalid("stop time must be HH:MM"));
    }
    std::uint8_t days = 0;
    for (std::size_t day = 0; day < schedule.days.size(); ++day) {
        if (schedule.days[day]) {
            // days[0] sets bit 0: Monday and Sunday give 0b1000001, which is 65.
            days = static_cast<std::uint8_t>(days | 1U << day);
        }
    }
    // Only an enabled schedule needs a day; a disabled one is stored even with no days.
    if (schedule.enabled && days == 0) {
        return std::unexpected(invalid("choose at least one day"));
    }
    return stored(core::store_schedule(
        manager, core::Schedule{.start = *start, .stop = *stop, .days = days,
                                .enabled = schedule.enabled}));
}

CommandResult set_auto_update(core::DownloadManager& manager, bool enabled) {
    return stored(write_app_flag(manager, app_flags::auto_update, enabled));
}

CommandResult set_autostart(core::DownloadManager& manager, Autostart& autostart, bool enabled,
                            std::ostream& log) {
    // The flag is stored first and sync_autostart runs only after it succeeds. The answer is null
    // whatever sync_autostart does.
    if (auto written = write_app_flag(manager, app_flags::autostart, enabled); !written) {
        return failed(std::move(written.error()));
    }
    sync_autostart(autostart, manager, log);
    return null_answer();
}

CommandResult set_flag(core::DownloadManager& manager, std::string_view key, bool enabled) {
    // Only the five keys in page_flags are accepted. Any other key, including those of flags with
    // setters of their own, is refused as unknown.
    for (const AppFlag page_flag : page_flags) {
        if (page_flag.key == key) {
            return stored(write_app_flag(manager, page_flag, enabled));
        }
    }
    return std::unexpected(invalid("unknown setting"));
}

CommandResult set_when_done(core::DownloadManager& manager, std::string_view action) {
    // The three actions are matched exactly.
    if (action != "sleep" && action != "shutdown" && action != "nothing") {
        return std::unexpected(invalid("unknown action"));
    }
    return stored(core::set_app_setting(manager, setting_when_done, action));
}

CommandResult set_default_dir(core::DownloadManager& manager, std::string_view dir) {
    // The trimmed text is both checked and stored, so surrounding white space never reaches the
    // setting.
    const std::string trimmed(base::trim_white_space(dir));
    if (!is_existing_absolute_folder(trimmed)) {
        return std::unexpected(invalid("choose an existing folder"));
    }
    return stored(core::set_app_setting(manager, setting_default_dir, trimmed));
}

}  // namespace quillo::desktop::commands
