#include "desktop/shell/program.h"

#include <pthread.h>
#include <unistd.h>

#include <iostream>

#include "desktop/shell/link_args.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/page_channel.h"
#include "desktop/shell/setup.h"

namespace quillo::desktop::shell {

namespace {

std::string working_folder() {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    return ec ? std::string() : here.string();
}

void line(std::ostream& err, std::string_view text) {
    err << text << '\n' << std::flush;
}

}  // namespace

std::optional<std::expected<FixedConfig, std::string>> build_config_on_startup_thread() {
    struct Job {
        std::optional<std::expected<FixedConfig, std::string>> result;
    } job;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return std::nullopt;
    }
    pthread_t thread;
    const bool made = pthread_attr_setstacksize(&attr, startup_stack_bytes) == 0 &&
                      pthread_create(
                          &thread, &attr,
                          [](void* arg) -> void* {
                              static_cast<Job*>(arg)->result = build_fixed_config();
                              return nullptr;
                          },
                          &job) == 0;
    pthread_attr_destroy(&attr);
    if (!made) {
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

void on_second_instance(App& app, const SecondStart& start) {
    handle_link_args(app, start.args);
    show_main_window(app.gui);
}

int run(std::vector<std::string> args, Platform platform) {
    std::ostream& err = platform.err != nullptr ? *platform.err : std::cerr;

    std::unique_ptr<InstanceGuard> guard;
    if (platform.single_instance) {
        auto claimed = claim_instance(SecondStart{args, working_folder()}, platform.instance);
        if (!claimed) {
            line(err, std::string(text_run_failed) + ": " + claimed.error());
            return exit_fatal;
        }
        if (std::holds_alternative<HandedOver>(*claimed)) {
            return 0;
        }
        guard = std::move(std::get<std::unique_ptr<InstanceGuard>>(*claimed));
    }

    auto config = build_config_on_startup_thread();
    if (!config) {
        line(err, text_no_startup_thread);
        return exit_fatal;
    }
    if (!*config) {
        line(err, "the generated configuration failed during its creation: " + config->error());
        return exit_fatal;
    }

    auto gui = platform.make_gui(**config);
    if (!gui) {
        line(err, std::string(text_run_failed) + ": " + gui.error());
        return exit_fatal;
    }
    int status = exit_fatal;
    {
        App app(**gui, args,
                platform.make_services ? platform.make_services(args) : ShellServices{});
        if (platform.err != nullptr && app.services.log == nullptr) {
            app.services.log = platform.err;
        }
        install_command_dispatch(app);
        install_window_event_handler(app);
        refresh_command_context(app);
        if (auto made = app.gui.create_window(main_window_spec()); !made) {
            line(err, std::string(text_run_failed) + ": " +
                          std::string(gui::gui_error_text(made.error())));
            return exit_fatal;
        }
        if (auto set_up = setup_app(app); !set_up) {
            line(err, set_up.error());
            return exit_fatal;
        }
        if (guard) {
            guard->serve([&app](SecondStart start) {
                (void)app.gui.post(
                    [&app, start = std::move(start)] { on_second_instance(app, start); });
            });
        }
        if (platform.on_running) {
            platform.on_running(&app);
        }
        status = app.gui.run();
        if (platform.on_running) {
            platform.on_running(nullptr);
        }
        // Later starts find nobody from here on, rather than a copy that is going away.
        guard.reset();
        app.stop();
    }
    return status;
}

}  // namespace quillo::desktop::shell
