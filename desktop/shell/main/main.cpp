// quillo-desktop: the program's entry point, with the real window layer and the system's own
// services. Everything else is the shell's run().

#include <malloc.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/bridge/registration.h"
#include "desktop/commands/services.h"
#include "desktop/config/config.h"
#include "desktop/gui/gtk/gtk_gui.h"
#include "desktop/shell/command_line.h"
#include "desktop/shell/program.h"
#include "desktop/shell/quit_on_signal.h"
#include "desktop/shell/system_power.h"
#include "desktop/updates/linux_updater.h"
#include "desktop/updates/restart.h"
#include "desktop/updates/semver.h"
#include "platform/autostart.h"
#include "platform/gio/gio_opener.h"

namespace {

using namespace quillo;
using namespace quillo::desktop;

// What a signal's quit reaches: the running application once its loop is about to run.
class SignalTarget {
  public:
    void set_app(shell::App* app) {
        std::lock_guard lock(mutex_);
        app_ = app;
    }
    void quit() {
        // Held through the quit: the loop's end waits here before the app is stopped.
        std::lock_guard lock(mutex_);
        if (app_ != nullptr && app_->shell_events) {
            app_->shell_events->quit_application();
        } else if (app_ != nullptr) {
            app_->gui.quit(0);
        } else {
            ::_exit(0);
        }
    }

  private:
    std::mutex mutex_;
    shell::App* app_ = nullptr;
};

shell::ShellServices system_services(const std::vector<std::string>& args) {
    shell::ShellServices services;
    services.paths = commands::system_path_resolver(services.env);
    services.power = shell::system_power_launcher();
    services.opener = platform::gio_opener();
    services.autostart = platform::system_autostart(services.env);
    updates::LinuxUpdaterConfig updater;
    updater.endpoint = std::string(config::update_endpoint);
    updater.public_key = std::string(config::update_public_key);
    updater.restart_arguments = shell::restart_arguments(args);
    services.updater = updates::linux_updater_factory(std::move(updater));
    // A long command that ignored its stop may still reach what the rest of the way out would
    // free; the program has already stopped its downloads and written what it keeps.
    services.end_process = [] {
        std::cout.flush();
        std::cerr.flush();
        ::_exit(0);
    };
    services.install_browser_integration =
        [env = services.env](
            const std::filesystem::path& data_folder) -> std::expected<void, std::string> {
        bridge::IntegrationPlaces places;
        places.host_program = bridge::native_host_path();
        places.app_data_folder =
            [data_folder]() -> std::expected<std::filesystem::path, std::string> {
            return data_folder;
        };
        places.config_home = platform::xdg_config_home(env);
        return bridge::install_browser_integration(places);
    };
    return services;
}

int desktop_main(int argc, char** argv) {
    // Blocks of a megabyte or more (the download list's text, written anew at every reload)
    // are mapped for themselves and given back when freed. Left to glibc, the threshold grows
    // to the largest block freed so far, and the threads' arenas then kept tens of megabytes of
    // old lists for good.
    (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    std::vector<std::string> args(argv, argv + argc);
    // Taken before any thread runs: this start may be the new program of an update, which the
    // copy it replaces waits for.
    auto successor = updates::SuccessorReport::take_from_environment();
    SignalTarget signal_target;
    shell::QuitOnSignal quit_on_signal([&signal_target] { signal_target.quit(); });
    shell::Platform platform;
    platform.make_gui = [](const shell::FixedConfig& fixed)
        -> std::expected<std::shared_ptr<gui::Gui>, std::string> {
        gui::GtkGuiConfig config;
        config.assets = fixed.assets;
        config.content_security_policy = fixed.content_security_policy;
        config.program_name = std::string(config::package_name);
        config.application_name = std::string(config::product_name);
        // Parsed here: the window layer stays free of the updates module.
        if (auto version = updates::parse_semver(config::version)) {
            config.application_version = {static_cast<unsigned>(version->major),
                                          static_cast<unsigned>(version->minor),
                                          static_cast<unsigned>(version->patch)};
        }
#ifdef QUILLO_ALLOW_AUTOMATION
        // The journeys' build, never installed: WebDriver drives its windows.
        config.allow_automation = true;
#endif
        auto made = gui::create_gtk_gui(std::move(config));
        if (!made) {
            return std::unexpected(std::string(gui::gui_error_text(made.error())));
        }
        return std::shared_ptr<gui::Gui>(std::move(*made));
    };
    platform.make_services = system_services;
    platform.on_running = [&](shell::App* app) {
        signal_target.set_app(app);
        if (app != nullptr && successor) {
            successor->ready();
        }
    };
    const int status = shell::run(std::move(args), std::move(platform));
    // A copy that an outside start made first in the meantime took this start's arguments: the
    // update is in place, and a copy of it runs.
    if (status == 0 && successor) {
        successor->ready();
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return desktop_main(argc, argv);
}
