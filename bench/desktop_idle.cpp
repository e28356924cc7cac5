// quillo-desktop idle with a large history: its memory together with WebKit's processes once
// the window shows the list, and its CPU at rest.
//
// Makes a private HOME and XDG folders under $TMPDIR (default /tmp), adds the downloads through
// the manager (paused, so nothing runs; TMPDIR=/dev/shm makes the 10,000 commits quick), starts
// the program under xvfb-run, waits until its window is visible (with --background: until its
// web process runs) and then `settle` seconds more, and prints the resident set (VmRSS) and
// the proportional set (Pss, shared pages split between the processes that map them) of the
// program and of each of its child processes, and what they hold together counting each page
// once. The proportional set also splits library pages with other programs that map them, so
// it reads lower while other WebKit programs run; the count of those is printed beside it.
//
//   --reloads N   before measuring, N small downloads from a loopback server are handed to the
//                 program one after another (each a second start), so the page reloads its list
//                 as they complete; the toasts they bring have closed when the memory is read
//   --cpu S       afterwards, the CPU time of each of the processes over S seconds at rest
//   --extension-seen
//                 the browser extension has talked to the program, as it has for a user who set
//                 it up: the toolbar's pulsing reminder dot, an animation that never ends, is
//                 not drawn
//
//   build/default/bench/bench_desktop_idle [downloads] [settle-seconds] [--background]
//                                          [--reloads N] [--cpu S] [--extension-seen]

#include <time.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "bench/desktop_run.h"
#include "core/add.h"
#include "test/support/loopback_server.h"

using namespace quillo;
using namespace quillo::bench::desktop;

namespace {

// utime + stime of the process, in clock ticks.
long long cpu_ticks(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // After ") ": state is field 3; utime and stime are fields 14 and 15.
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                    &utime, &stime) != 2) {
        return 0;
    }
    return static_cast<long long>(utime + stime);
}

// Processes outside `ours` that map WebKit's library: they share its pages' proportional set.
int other_webkit_programs(const std::vector<pid_t>& ours) {
    const std::set<pid_t> mine(ours.begin(), ours.end());
    int count = 0;
    for (const auto& [pid, parent] : parents()) {
        if (!mine.contains(pid) &&
            read_file("/proc/" + std::to_string(pid) + "/maps").find("libwebkit2gtk") !=
                std::string::npos) {
            ++count;
        }
    }
    return count;
}

bool web_process_runs(RunningDesktop& desktop) {
    for (pid_t pid : with_descendants(desktop.pid())) {
        if (process_name(pid) == "WebKitWebProces") {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    bool background = false;
    bool seen = false;
    int reloads = 0;
    int cpu_seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--background") {
            background = true;
        } else if (arg == "--extension-seen") {
            seen = true;
        } else if (arg == "--reloads" && i + 1 < argc) {
            reloads = std::atoi(argv[++i]);
        } else if (arg == "--cpu" && i + 1 < argc) {
            cpu_seconds = std::atoi(argv[++i]);
        } else {
            positional.push_back(arg);
        }
    }
    const int count = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 10'000;
    const int settle = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 10;
    const fs::path program = built_program();
    const fs::path home = private_home([count, seen](core::DownloadManager& manager,
                                                     const fs::path& home) {
        if (seen && !core::set_app_setting(manager, "extension_seen", "1")) {
            fail("setting");
        }
        core::AddOptions paused;
        paused.start_paused = true;
        for (int i = 0; i < count; ++i) {
            const auto link = "https://downloads.example.com/files/archive-" + std::to_string(i) +
                              ".zip";
            if (!core::add_download(manager, link, home / "Downloads", paused)) {
                fail("add");
            }
        }
    });
    std::printf("%d downloads in the store%s\n", count, background ? ", started with --background" : "");
    std::fflush(stdout);

    RunningDesktop desktop(program, background ? std::vector<std::string>{"--background"}
                                               : std::vector<std::string>{});
    if (background) {
        while (!web_process_runs(desktop)) {
            if (Clock::now() - desktop.started() > std::chrono::minutes(2)) {
                fail("no web process");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::printf("web process running; settling %d s\n", settle);
    } else {
        const auto shown = desktop.wait_window();
        std::printf("window visible after %lld ms; settling %d s\n",
                    static_cast<long long>(shown.count()), settle);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(settle));

    if (reloads > 0) {
        test::LoopbackServer server;
        const fs::path downloads = home / "Downloads";
        for (int i = 0; i < reloads; ++i) {
            const std::string path = "/reload/file-" + std::to_string(i) + ".bin";
            server.serve(path, {.size = 64 * 1024, .seed = static_cast<std::uint32_t>(i + 1)});
            // A second start hands its link to the running program and ends (it needs no
            // display for that).
            std::string link = server.url(path);
            std::string name = program.string();
            char* second[] = {name.data(), link.data(), nullptr};
            pid_t started = -1;
            if (posix_spawn(&started, second[0], nullptr, nullptr, second, environ) != 0) {
                fail("second start");
            }
            ::waitpid(started, nullptr, 0);
            const auto until = Clock::now() + std::chrono::seconds(30);
            while (!fs::exists(downloads / ("file-" + std::to_string(i) + ".bin")) &&
                   Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        // The last toast closes after 12 s.
        std::printf("%d downloads handed over and completed; settling %d s\n", reloads,
                    settle + 12);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(settle + 12));
    }

    const std::vector<pid_t> tree = with_descendants(desktop.pid());
    long rss_total = 0;
    long pss_total = 0;
    for (pid_t pid : tree) {
        const auto proc = "/proc/" + std::to_string(pid);
        const long rss = field_kb(read_file(proc + "/status"), "VmRSS");
        const long pss = field_kb(read_file(proc + "/smaps_rollup"), "Pss");
        std::printf("  %-24s pid %7d  rss %7ld kB  pss %7ld kB\n", process_name(pid).c_str(), pid,
                    rss, pss);
        rss_total += rss;
        pss_total += pss;
    }
    std::printf("together: rss %.1f MB, pss %.1f MB", rss_total / 1024.0, pss_total / 1024.0);
    if (const auto unique = unique_resident_kb(tree)) {
        std::printf(", %.1f MB resident counting each page once", *unique / 1024.0);
    }
    std::printf(" (other programs mapping WebKit: %d)\n", other_webkit_programs(tree));

    if (cpu_seconds > 0) {
        std::fflush(stdout);
        std::vector<long long> before;
        for (pid_t pid : tree) {
            before.push_back(cpu_ticks(pid));
        }
        std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds));
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        double seconds = 0;
        for (std::size_t i = 0; i < tree.size(); ++i) {
            const double used = static_cast<double>(cpu_ticks(tree[i]) - before[i]) / tick;
            std::printf("  %-24s CPU %.2f s\n", process_name(tree[i]).c_str(), used);
            seconds += used;
        }
        std::printf("CPU at rest: %.2f s over %d s, %.3f %% of a core\n", seconds, cpu_seconds,
                    100.0 * seconds / cpu_seconds);
    }

    (void)desktop.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
