#pragma once
// The program as a whole: run() takes the process's arguments and the platform it runs on,
// and gives the process's exit status.
//
// In order: the single-instance guard (a later start hands its arguments to the running copy
// and ends with 0; the copy holds them until its set-up is done), the fixed configuration
// built on a start-up thread with an 8 MiB stack, the window layer with the hidden main
// window, the command dispatch and the window-event handler, the set-up step, and the window
// loop until quit. Fatal start-up problems end with status 101 and one line on standard error.
// When an update starts its new program, this copy lets go of the instance socket and the
// browser bridge for it, and quits once it has started, or holds them again when it did not.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/gui/gui.h"
#include "desktop/shell/app.h"
#include "desktop/shell/fixed_config.h"
#include "desktop/shell/single_instance.h"

namespace quillo::desktop::shell {

inline constexpr int exit_fatal = 101;
inline constexpr std::string_view text_no_startup_thread = "unable to create thread with 8MiB stack";
inline constexpr std::string_view text_run_failed = "error while running Brastow Downloader";
inline constexpr std::size_t startup_stack_bytes = 8 * 1024 * 1024;

struct Platform {
    // Makes the window layer (the calling thread becomes the main thread); an error text when
    // there is none to make.
    std::function<std::expected<std::shared_ptr<gui::Gui>, std::string>(const FixedConfig&)>
        make_gui;
    // The services of the outside world, made once this start is known to be the first.
    std::function<ShellServices(const std::vector<std::string>& args)> make_services;
    InstanceOptions instance;
    // Whether this start checks for a running copy (tests of the set-up run several at once).
    bool single_instance = true;
    // Told the handle once the window loop is about to run, and again (null) after it ended.
    std::function<void(App*)> on_running;
    std::ostream* err = nullptr;  // null: standard error
};

// What a second start's arrival does in the first copy: its links are added and the main
// window comes forward. Main thread.
void on_second_instance(App& app, const SecondStart& start);

[[nodiscard]] int run(std::vector<std::string> args, Platform platform);

// Builds the fixed configuration on a thread with an 8 MiB stack and waits for it; none when
// that thread could not be made.
[[nodiscard]] std::optional<std::expected<FixedConfig, std::string>> build_config_on_startup_thread();

}  // namespace quillo::desktop::shell
