// Stands in for quillo-desktop where the browser road is tested and measured without a window:
// placed beside quillo-native-host under that name, it is what the host starts with
// --background. It opens the real manager in the application data folder of its XDG
// environment, starts the queue and serves the bridge with the real server and handler; the
// default download folder is the user's Downloads folder, without sorting by type. Page events
// and window requests go nowhere.
//
// It writes its pid to <data folder>/test-desktop.pid, ends on SIGTERM or SIGINT, and gives up
// by itself after QUILLO_TEST_DESKTOP_SECONDS (default 300) seconds.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "core/manager.h"
#include "core/queue.h"
#include "desktop/bridge/server.h"
#include "platform/known_folders.h"
#include "platform/protect.h"

namespace {

using namespace quillo;

int seconds_to_live() {
    const char* text = std::getenv("QUILLO_TEST_DESKTOP_SECONDS");
    return text != nullptr ? std::atoi(text) : 300;
}

}  // namespace

int main() {
    // Blocked before any thread starts, so that every thread leaves them to the waiter below.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    const platform::EnvLookup env = platform::process_environment();
    auto data = platform::ensure_app_data_folder(env, "app.quillo.desktop");
    if (!data) {
        std::fprintf(stderr, "no data folder: %s\n", platform::to_string(data.error()).c_str());
        return 1;
    }
    std::ofstream(*data / "test-desktop.pid") << ::getpid() << '\n';
    core::ManagerEnvironment manager_env;
    manager_env.protector = std::make_shared<platform::KeyFileProtector>(*data);
    auto manager = core::open_manager(*data / "quillo.db", core::ManagerConfig{}, manager_env);
    if (!manager) {
        std::fprintf(stderr, "no manager: %s\n", core::manager_error_text(manager.error()).c_str());
        return 1;
    }
    core::start_queue(**manager);

    std::stop_source stop;
    std::jthread waiter([&] {
        const timespec limit{seconds_to_live(), 0};
        (void)sigtimedwait(&ending, nullptr, &limit);
        stop.request_stop();
    });

    desktop::bridge::BridgeContext context;
    context.manager = *manager;
    context.events = [](desktop::bridge::BridgeEvent) {};
    context.folders.default_download_dir = [env] { return platform::user_downloads_folder(env); };
    context.folders.target_folder_for = [](const std::filesystem::path& base,
                                           const std::optional<std::string>&) { return base; };
    const auto served = desktop::bridge::serve_bridge_pipe(context, {}, stop.get_token());
    // A server that failed leaves nothing to wait for.
    if (!served) {
        ::kill(::getpid(), SIGTERM);
    }
    return served ? 0 : 1;
}
