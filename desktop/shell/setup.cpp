/*
 * Builds the running program inside an App, one step after another in setup_app's order. The data
 * folder's path, its creation, opening the download manager and the tray end the set-up with an
 * error text; every other step logs a problem, if any, and goes on. Several steps store a new
 * object on App and then call refresh_command_context, which rebuilds the shared command context
 * from App's current members so commands see each addition. The bridge server runs on its own
 * jthread, which start_bridge_server and stop_bridge_server manage.
 */
#include "desktop/shell/setup.h"

#include <ostream>

#include "core/queue.h"
#include "desktop/app/start_at_login.h"
#include "desktop/bridge/bridge_events.h"
#include "desktop/bridge/registration.h"
#include "desktop/commands/folders.h"
#include "desktop/config/config.h"
#include "desktop/media/video_job.h"
#include "desktop/shell/command_line.h"
#include "desktop/shell/link_args.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/program_icon.h"
#include "platform/io_error.h"
#include "platform/protect.h"

namespace quillo::desktop::shell {

namespace {

using Step = std::expected<void, std::string>;

// Only sets the expected path; create_data_folder uses it in its error text.
Step resolve_data_folder(App& app) {
    const auto data_home = platform::xdg_data_home(app.services.env);
    if (!data_home) {
        return std::unexpected(std::string("the application data folder cannot be found"));
    }
    app.data_folder = *data_home / config::identifier;
    return {};
}

// The folder the platform made replaces the resolved path, so every later step uses that one.
Step create_data_folder(App& app) {
    auto made = platform::ensure_app_data_folder(app.services.env, config::identifier);
    if (!made) {
        // Dereferences data_folder, so resolve_data_folder must have run first.
        return std::unexpected("cannot create the application data folder " +
                               app.data_folder->string() + ": " +
                               platform::to_string(made.error()));
    }
    app.data_folder = *made;
    return {};
}

Step open_download_manager(App& app, std::shared_ptr<core::DownloadManager>& manager) {
    core::ManagerEnvironment env;
    env.clock = app.services.clock;
    // The key file protector lives in the data folder, which is why the folder is created before
    // the manager opens.
    env.protector = std::make_shared<platform::KeyFileProtector>(*app.data_folder);
    // The services may change any of these before the manager opens.
    if (app.services.adjust_manager_environment) {
        app.services.adjust_manager_environment(env);
    }
    // The tuning is fixed: the defaults, never settings.
    auto opened = core::open_manager(*app.data_folder / database_file, core::ManagerConfig{}, env);
    if (!opened) {
        return std::unexpected(core::manager_error_text(opened.error()));
    }
    manager = std::move(*opened);
    return {};
}

void register_app_state(App& app, std::shared_ptr<core::DownloadManager> manager) {
    app.state = std::make_shared<AppState>();
    app.state->manager = std::move(manager);
    // Commands need the new state, so the context is rebuilt at once.
    refresh_command_context(app);
}

void show_window_unless_background(App& app) {
    // A start in the background leaves the main window hidden.
    if (!started_in_background(app.args)) {
        show_main_window(app.gui);
    }
}

void install_browser_integration(App& app) {
    if (!app.services.install_browser_integration) {
        return;
    }
    if (auto done = app.services.install_browser_integration(*app.data_folder); !done) {
        app.log() << "browser integration unavailable: " << done.error() << '\n' << std::flush;
    }
}

// The folder lambdas hold the manager's shared pointer and a copy of paths; show_main_window and
// media capture the window layer and App by reference, so App must outlive the bridge thread.
bridge::BridgeContext bridge_context(App& app) {
    auto manager = app.manager();
    auto paths = app.services.paths;
    bridge::BridgeEventTargets targets{
        .page = app.events,
        .manager = manager,
        .show_main_window = [&gui = app.gui] { post_show_main_window(gui); },
        .media = [&app] { return app.media(); },
    };
    bridge::BridgeContext context;
    context.manager = manager;
    context.events = bridge::make_bridge_event_callback(std::move(targets));
    context.folders.default_download_dir = [manager,
                                            paths]() -> std::optional<std::filesystem::path> {
        // Without paths there is no default download folder.
        if (!paths) {
            return std::nullopt;
        }
        return commands::default_download_dir(*manager, *paths);
    };
    context.folders.target_folder_for = [manager](const std::filesystem::path& base,
                                                  const std::optional<std::string>& name) {
        return commands::target_folder_for(*manager, base, name);
    };
    return context;
}

void sync_start_at_login(App& app) {
    if (app.services.autostart) {
        desktop::sync_autostart(*app.services.autostart, *app.manager(), app.log());
    }
}

void install_video_tools(App& app) {
    // The media state is registered before the refresh so the context carries the new one.
    auto media = media::new_media_state(app.data_folder, *app.services.clock);
    media::install_video_backend(*app.manager(), media);
    app.register_media(std::move(media));
    refresh_command_context(app);
}

void start_tool_self_update(App& app) {
    // Reads app.media(), so it must follow install_video_tools; a failure only logs.
    auto started = media::ToolSelfUpdate::start(app.manager(), app.media(), *app.services.clock);
    if (!started) {
        app.log() << "video tool updates unavailable: " << started.error() << '\n' << std::flush;
        return;
    }
    app.tool_update = std::move(*started);
}

void start_auto_updates(App& app) {
    // Without an updater there are no update checks and the context gets no check_for_updates.
    if (!app.services.updater) {
        return;
    }
    app.update_checks = std::make_unique<updates::UpdateChecks>(app.services.updater, app.gui,
                                                                app.manager(), *app.services.clock);
    app.update_checks->start_auto_update_loop();
    refresh_command_context(app);
}

// The shell's own activities share one object; the clipboard watcher comes first and makes
// it, together with the recent-link store that the page's command reads.
void start_clipboard_watcher(App& app) {
    app.clipboard_links = std::make_shared<ClipboardLinkStore>(*app.services.clock);
    // The services' clipboard becomes the store, so the context rebuilt below hands commands the
    // store.
    app.services.clipboard = app.clipboard_links;
    ShellEventsConfig config;
    config.gui = &app.gui;
    config.app = app.state;
    config.clipboard = app.clipboard_links;
    config.launcher = app.services.power.get();
    config.clock = app.services.clock;
    config.before_quit = [&app] { app.end_long_commands(); };
    // Set only when update checks exist, which is why start_auto_updates runs before this step.
    if (auto* checks = app.update_checks.get()) {
        config.on_focus = [checks] { (void)checks->check_updates_on_focus(); };
    }
    app.shell_events = std::make_unique<ShellEvents>(std::move(config));
    app.shell_events->start_clipboard_watcher();
    refresh_command_context(app);
}

// Its first pass starts the download queue and the state listener. The watch of the time
// zone, on the same timer thread, keeps the page's dates in the system's zone.
void start_progress_ticker(App& app) {
    // Needs shell_events from start_clipboard_watcher, so it runs after it.
    app.shell_events->start_progress_ticker();
    app.shell_events->start_time_zone_watch();
}

// The folder the program's icon files are in: beside the executable.
std::expected<std::filesystem::path, std::string> icon_folder(App& app) {
    if (!app.services.paths) {
        return std::unexpected(std::string("the program's folder is unknown"));
    }
    return app.services.paths->resource_folder();
}

// The windows keep the system's icon when the program's cannot be read; the start goes on.
void set_window_icon(App& app) {
    auto folder = icon_folder(app);
    // A missing folder becomes the same kind of error, so one log line covers both cases.
    auto set = folder ? set_program_icon(app.gui, *folder)
                      : std::expected<void, std::string>(std::unexpected(folder.error()));
    if (!set) {
        app.log() << "the windows have no icon of their own: " << set.error() << '\n' << std::flush;
    }
}

Step build_tray(App& app) {
    auto folder = icon_folder(app);
    // Without a folder the tray gets the theme's generic icon name.
    const std::string icon = folder ? tray_icon(*folder) : std::string(fallback_tray_icon);
    // Unlike the window icon, a tray that cannot be built ends the set-up with an error.
    if (auto built = app.shell_events->build_tray(icon); !built) {
        return std::unexpected("cannot build the tray icon: " +
                               std::string(gui::gui_error_text(built.error())));
    }
    return {};
}

}  // namespace

// A new context replaces the old pointer rather than changing it, so a holder of a copy of the
// previous one keeps what it had.
void refresh_command_context(App& app) {
    auto context = std::make_shared<commands::CommandContext>();
    context->pool = app.command_pool.get();
    context->long_lane = app.long_lane.get();
    context->probes = app.probes;
    context->joined = app.joined;
    context->app = app.state;
    context->media = app.media();
    context->paths = app.services.paths;
    context->opener = app.services.opener;
    context->autostart = app.services.autostart;
    context->clipboard = app.services.clipboard;
    context->events = app.events;
    context->tool_releases = app.services.tool_releases;
    if (auto* checks = app.update_checks.get()) {
        // Maps the update checker's error to a command error with the same code and message.
        context->check_for_updates = [checks](std::stop_token stop)
            -> std::expected<std::optional<std::string>, commands::CommandError> {
            auto outcome = checks->check_for_updates(stop);
            if (!outcome) {
                return std::unexpected(
                    commands::CommandError{outcome.error().code, outcome.error().message});
            }
            return std::move(*outcome);
        };
    }
    app.command_context = std::move(context);
}

void start_bridge_server(App& app) {
    // A call while the thread exists does nothing.
    if (app.bridge_thread.joinable()) {
        return;
    }
    auto serve = app.services.serve_bridge;
    if (!serve) {
        // The default serves the bridge pipe with the services' options; its result is dropped.
        serve = [options = app.services.bridge_options](bridge::BridgeContext context,
                                                        std::stop_token stop) {
            (void)bridge::serve_bridge_pipe(std::move(context), options, stop);
        };
    }
    app.bridge_thread =
        std::jthread([serve = std::move(serve), context = bridge_context(app)](
                         std::stop_token stop) mutable { serve(std::move(context), stop); });
}

void stop_bridge_server(App& app) {
    if (app.bridge_thread.joinable()) {
        // request_stop only sets the token; serve must notice it for join to return.
        app.bridge_thread.request_stop();
        app.bridge_thread.join();
    }
}

std::expected<void, std::string> setup_app(App& app) {
    if (auto done = resolve_data_folder(app); !done) {
        return done;
    }
    if (auto done = create_data_folder(app); !done) {
        return done;
    }
    std::shared_ptr<core::DownloadManager> manager;
    if (auto done = open_download_manager(app, manager); !done) {
        return done;
    }
    // From here on the manager lives in App's state, and the context already points at it.
    register_app_state(app, std::move(manager));
    set_window_icon(app);
    show_window_unless_background(app);
    install_browser_integration(app);
    // Started before the video tools; the bridge's media callback reads app.media() only when it
    // is called.
    start_bridge_server(app);
    sync_start_at_login(app);
    install_video_tools(app);
    start_tool_self_update(app);
    start_auto_updates(app);
    start_clipboard_watcher(app);
    start_progress_ticker(app);
    if (auto done = build_tray(app); !done) {
        return done;
    }
    // Links from the command line are handled only after every step above has succeeded.
    handle_link_args(app, app.args);
    return {};
}

}  // namespace quillo::desktop::shell
