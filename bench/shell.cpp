// The shell's steady costs with a large history:
//   tick   one progress tick with 10,000 downloads in the store and 3 running, in CPU time of
//          the ticking thread (the JSON text of the payload included, as the window layer
//          writes it), next to the same sampling done by reading the whole list;
//   idle   the process's CPU over a stretch of the shell at rest (ticker, state listener and
//          clipboard watcher running, the recording window layer's loop on the main thread),
//          10,000 downloads and none running.
// The database lives in a fresh folder under /dev/shm (else $TMPDIR, default /tmp), removed at
// the end.
//
//   build/default/bench/bench_shell tick [downloads]
//   build/default/bench/bench_shell idle [seconds] [downloads]

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/idle_runner.h"
#include "core/manager.h"
#include "core/queue.h"
#include "desktop/gui/fake/fake_gui.h"
#include "desktop/shell/progress_ticker.h"
#include "desktop/shell/shell_events.h"
#include "runtime/timer.h"

namespace {

using namespace quillo;
using namespace quillo::desktop;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_shell: %s\n", what.c_str());
    std::exit(1);
}

double cpu_ms(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Folder {
    std::filesystem::path path;
    Folder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                           : tmp != nullptr                         ? tmp
                                                                    : "/tmp";
        std::string pattern = base + "/quillo-bench-shell-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// `history` completed downloads and `running` more that the idle runner holds until stopped.
std::shared_ptr<core::DownloadManager> open_with(const Folder& folder, int history, int running) {
    core::ManagerEnvironment env;
    env.runner = bench::idle_runner;
    auto manager = core::open_manager(folder.path / "quillo.db", {}, env);
    if (!manager) fail("open_manager");
    auto& store = *(*manager)->store;
    for (int i = 0; i < history + running; ++i) {
        auto row = store.insert_download({.url = "https://example.test/file-" + std::to_string(i),
                                          .dest_dir = folder.path});
        if (!row) fail("insert");
        if (i < history &&
            !store.set_state(row->id, store::DownloadState::Completed, std::nullopt)) {
            fail("set_state");
        }
    }
    core::start_queue(**manager);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (core::active_count(**manager) < static_cast<std::size_t>(running)) {
        if (std::chrono::steady_clock::now() > deadline) fail("downloads did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *manager;
}

// Writes each payload as the window layer does before it reaches a page.
class TextEvents final : public EventSink {
  public:
    void emit(std::string_view, const Json& payload) override { bytes += payload.dump().size(); }
    std::size_t bytes = 0;
};

void print(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-44s median %8.4f ms   p99 %8.4f ms   max %8.4f ms   (%zu runs)\n", what,
                v[v.size() / 2], v[v.size() * 99 / 100], v.back(), v.size());
}

int tick(int history) {
    Folder folder;
    auto manager = open_with(folder, history, 3);
    TextEvents events;
    runtime::TimerService timers;
    shell::ProgressTicker ticker(manager, events, timers, nullptr);
    ticker.tick();  // the first pass starts the queue, which already runs
    std::vector<double> ticks;
    for (int i = 0; i < 2000; ++i) {
        const double start = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
        ticker.tick();
        ticks.push_back(cpu_ms(CLOCK_THREAD_CPUTIME_ID) - start);
    }
    std::printf("%d downloads in the store, %zu running\n", history + 3,
                core::active_count(*manager));
    print("tick (running downloads only), thread CPU", ticks);

    // The same items found by reading every row, as a pass over list_jobs would.
    std::vector<double> listed;
    for (int i = 0; i < 50; ++i) {
        const double start = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
        auto rows = core::list_jobs(*manager);
        if (!rows) fail("list_jobs");
        std::size_t found = 0;
        for (const auto& row : *rows) {
            found += core::live_progress(*manager, row.id).has_value() ? 1 : 0;
        }
        if (found != 3) fail("list pass found " + std::to_string(found));
        listed.push_back(cpu_ms(CLOCK_THREAD_CPUTIME_ID) - start);
    }
    print("whole-list sampling, thread CPU", listed);
    return 0;
}

int idle(int seconds, int history) {
    Folder folder;
    auto manager = open_with(folder, history, 0);
    gui::FakeGui gui;
    auto app = std::make_shared<AppState>();
    app->manager = manager;
    auto clipboard = std::make_shared<ClipboardLinkStore>(base::system_clock());
    shell::ShellEventsConfig config;
    config.gui = &gui;
    config.app = app;
    config.clipboard = clipboard;
    auto shell = std::make_unique<shell::ShellEvents>(std::move(config));
    shell->start_clipboard_watcher();
    shell->start_progress_ticker();
    std::jthread stopper([&gui, seconds](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        cv.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; });
        gui.quit(0);
    });
    const double start = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    const auto wall_start = std::chrono::steady_clock::now();
    (void)gui.run();
    const double cpu = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - start;
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start)
            .count();
    std::printf("%d downloads in the store, none running; %.1f s at rest\n", history,
                wall / 1e3);
    std::printf("process CPU %.1f ms = %.3f %% of one core\n", cpu, 100.0 * cpu / wall);
    shell.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "tick";
    if (mode == "tick") {
        return tick(argc > 2 ? std::atoi(argv[2]) : 10'000);
    }
    if (mode == "idle") {
        return idle(argc > 2 ? std::atoi(argv[2]) : 60, argc > 3 ? std::atoi(argv[3]) : 10'000);
    }
    std::fprintf(stderr, "usage: bench_shell tick [downloads] | idle [seconds] [downloads]\n");
    return 2;
}
