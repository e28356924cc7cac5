#include "desktop/shell/program.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "desktop/shell/command_line.h"
#include "desktop/shell/link_args.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/page_channel.h"
#include "desktop/shell/setup.h"
#include "runtime/timed_wait.h"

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

// A probe or an installation ends within moments of its stop; an update's restart does not
// wait longer than this for one that does not.
constexpr std::chrono::seconds long_commands_end_limit{5};

// Runs `work` on the main thread and waits until it has run (true), or was dropped by a window
// layer that is shutting down, or `stop`.
bool run_on_main_thread(gui::Gui& gui, std::function<void()> work, std::stop_token stop) {
    struct Done {
        std::mutex mutex;
        std::condition_variable_any cv;
        bool over = false;
        bool ran = false;
    };
    // Ends the wait when the work is destroyed: after it ran, or dropped unrun.
    struct Mark {
        std::shared_ptr<Done> done;
        explicit Mark(std::shared_ptr<Done> d) : done(std::move(d)) {}
        Mark(Mark&& other) noexcept = default;
        Mark& operator=(Mark&&) = delete;
        ~Mark() {
            if (done) {
                std::lock_guard lock(done->mutex);
                done->over = true;
                done->cv.notify_all();
            }
        }
    };
    auto done = std::make_shared<Done>();
    const bool posted = gui.post([work = std::move(work), mark = Mark(done)] {
        work();
        std::lock_guard lock(mark.done->mutex);
        mark.done->ran = true;
    });
    if (!posted) {
        return false;
    }
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, stop, [&] { return done->over; });
    return done->ran;
}

// The new program of an update takes the instance socket and the browser bridge over from this
// copy, and should it not start, this copy holds them again. Both were made on the main
// thread, which also ends them when the program quits, so the steps run there.
updates::Succession succession_for_update(App& app, InstanceGuard* guard,
                                          const InstanceOptions& instance) {
    updates::Succession succession;
    succession.step_aside = [&app, guard](std::stop_token stop) {
        // The long commands end first, as at Quit, so that no tool process or installation runs
        // on across the restart. The update's own check, which asks for this, goes on.
        app.long_lane->stop_others();
        const base::Clock& clock = *app.services.clock;
        (void)app.long_lane->wait_idle(
            clock, runtime::deadline_after(clock.steady_now(), long_commands_end_limit));
        return run_on_main_thread(
            app.gui,
            [&app, guard] {
                // The bridge first: the new program starts its bridge only once it holds the
                // instance socket.
                stop_bridge_server(app);
                if (guard != nullptr) {
                    guard->step_aside();
                }
            },
            std::move(stop));
    };
    succession.take_back = [&app, guard, instance](std::stop_token stop) {
        app.long_lane->resume();
        // Shared with the main thread's work, which may run after a stopped wait has ended.
        auto held = std::make_shared<std::atomic<bool>>(true);
        (void)run_on_main_thread(
            app.gui,
            [&app, guard, held] {
                if (guard != nullptr) {
                    if (auto taken = guard->take_back(); !taken) {
                        app.log() << taken.error() << '\n' << std::flush;
                        held->store(false);
                        return;
                    }
                }
                start_bridge_server(app);
            },
            stop);
        if (held->load()) {
            return;
        }
        // Another start holds the socket meanwhile, and runs on the same store: this copy hands
        // it what a start of its own would (its window comes forward unless this copy was in
        // the tray) and ends, rather than run on beside it.
        SecondStart start{{app.args.empty() ? std::string() : app.args.front()}, working_folder()};
        for (std::string& arg : restart_arguments(app.args)) {
            start.args.push_back(std::move(arg));
        }
        if (auto handed = hand_over_to_running_copy(start, instance, std::move(stop)); !handed) {
            app.log() << "this copy ends without handing over to the running one: "
                      << handed.error() << '\n'
                      << std::flush;
        }
        // Before the failed update would start this copy's downloads again: the other copy
        // runs them now.
        app.end_long_commands();
        app.gui.quit(0);
    };
    succession.leave = [&gui = app.gui] { gui.quit(0); };
    return succession;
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
    if (!started_in_background(start.args)) {
        show_main_window(app.gui);
    }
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
            // Hand-overs that came during the set-up, then each later one.
            // Confirmed to the later start only once carried out: work that the window layer
            // drops because the loop has ended closes the start's connection unanswered.
            guard->serve([&app](SecondStart start, HandOverReceipt receipt) {
                (void)app.gui.post(
                    [&app, start = std::move(start), receipt = std::move(receipt)]() mutable {
                        on_second_instance(app, start);
                        receipt.confirm();
                    });
            });
        }
        if (app.update_checks) {
            app.update_checks->set_succession(
                succession_for_update(app, guard.get(), platform.instance));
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
