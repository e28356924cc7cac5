// quillo-desktop idle with a large history: its memory together with WebKit's processes once
// the window shows the list, and its CPU at rest or while downloads run.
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
//   --cpu S       afterwards, the CPU time of each of the processes over S seconds, as seconds
//                 and as a share of one core
//   --extension-seen
//                 the browser extension has talked to the program, as it has for a user who set
//                 it up: the toolbar's pulsing reminder dot, an animation that never ends, is
//                 not drawn
//   --running N   N more downloads, newest in the list, run while the program is measured: each
//                 a large file from a loopback server that sends it at --rate KiB/s (default
//                 512) over the one connection it is given; the bytes they fetched during the
//                 CPU stretch are printed beside its figures
//   --size MiB    the size of each running download's file (default 256)
//   --wm          the display gets a window manager (openbox), as a desktop has
//   --minimized   the window is minimized before measuring (implies --wm)
//   --program P   measures the program P instead of the one built beside this benchmark (an
//                 older build, for a before-and-after comparison)
//
//   build/default/bench/bench_desktop_idle [downloads] [settle-seconds] [--background]
//                                          [--reloads N] [--cpu S] [--extension-seen]
//                                          [--running N] [--rate KiB] [--size MiB]
//                                          [--wm] [--minimized] [--program P]
//
// For CPU figures pin everything to one otherwise idle core, as in
//   taskset -c 6 build/default/bench/bench_desktop_idle 0 10 --cpu 20 --running 3 --wm

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "bench/desktop_run.h"
#include "core/add.h"
#include "core/settings.h"
#include "test/support/loopback_server.h"

using namespace quillo;
using namespace quillo::bench::desktop;

namespace {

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

// Bytes written so far into the files of `folder` (their partial files are sparse, so the
// allocated blocks are what arrived).
std::uint64_t bytes_written(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        struct stat st {};
        if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0) {
            total += static_cast<std::uint64_t>(st.st_blocks) * 512;
        }
    }
    return total;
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
    bool window_manager = false;
    bool minimized = false;
    int reloads = 0;
    int cpu_seconds = 0;
    int running = 0;
    std::uint64_t rate_kib = 512;
    std::uint64_t size_mib = 256;
    std::optional<fs::path> chosen_program;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--background") {
            background = true;
        } else if (arg == "--extension-seen") {
            seen = true;
        } else if (arg == "--wm") {
            window_manager = true;
        } else if (arg == "--minimized") {
            window_manager = true;
            minimized = true;
        } else if (arg == "--reloads" && i + 1 < argc) {
            reloads = std::atoi(argv[++i]);
        } else if (arg == "--cpu" && i + 1 < argc) {
            cpu_seconds = std::atoi(argv[++i]);
        } else if (arg == "--running" && i + 1 < argc) {
            running = std::atoi(argv[++i]);
        } else if (arg == "--rate" && i + 1 < argc) {
            rate_kib = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--size" && i + 1 < argc) {
            size_mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--program" && i + 1 < argc) {
            chosen_program = fs::canonical(argv[++i]);
        } else {
            positional.push_back(arg);
        }
    }
    const int count = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 10'000;
    const int settle = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 10;
    const fs::path program = chosen_program ? *chosen_program : built_program();

    // Serves the running downloads from before the program starts to the end of the run.
    test::LoopbackServer files;
    std::vector<std::string> running_links;
    for (int i = 0; i < running; ++i) {
        const std::string path = "/running/big-" + std::to_string(i) + ".bin";
        files.serve(path, {.size = size_mib * 1024 * 1024,
                           .seed = static_cast<std::uint32_t>(1000 + i),
                           .rate_limit = rate_kib * 1024});
        running_links.push_back(files.url(path));
    }

    const fs::path home = private_home([&](core::DownloadManager& manager, const fs::path& home) {
        if (seen && !core::set_app_setting(manager, "extension_seen", "1")) {
            fail("setting");
        }
        core::AddOptions paused;
        paused.start_paused = true;
        for (int i = 0; i < count; ++i) {
            const auto link =
                "https://downloads.example.com/files/archive-" + std::to_string(i) + ".zip";
            if (!core::add_download(manager, link, home / "Downloads", paused)) {
                fail("add");
            }
        }
        // The running downloads come on the command line (a manager here would start them
        // and pause them when it closes), all at once and over one connection each, so each
        // arrives at the server's rate.
        if (running > 0 &&
            (!manager.store->set_setting(core::key_max_active_files, std::to_string(running)) ||
             !manager.store->set_setting(core::key_max_connections, "1"))) {
            fail("setting");
        }
    });
    std::printf("%d downloads in the store%s", count,
                background ? ", started with --background" : "");
    if (running > 0) {
        std::printf(", %d of %llu MiB running at %llu KiB/s each", running,
                    static_cast<unsigned long long>(size_mib),
                    static_cast<unsigned long long>(rate_kib));
    }
    std::printf("%s%s\n", seen ? ", extension seen" : ", reminder dot shown",
                window_manager ? ", with a window manager" : "");
    std::printf("program: %s\n", program.c_str());
    std::fflush(stdout);

    std::vector<std::string> args = running_links;
    if (background) {
        args.insert(args.begin(), "--background");
    }
    RunningDesktop desktop(program, args, {}, window_manager);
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
    if (minimized && !background) {
        const std::string windows = desktop.visible_windows();
        for (std::size_t at = 0; at < windows.size();) {
            const std::size_t end = std::min(windows.find('\n', at), windows.size());
            if (end > at) {
                (void)quillo::test::command_output(desktop.display_environment() +
                                                   "xdotool windowminimize " +
                                                   windows.substr(at, end - at));
            }
            at = end + 1;
        }
        std::printf("window minimized\n");
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));

    if (reloads > 0) {
        test::LoopbackServer server;
        const fs::path downloads = home / "Downloads";
        for (int i = 0; i < reloads; ++i) {
            const std::string path = "/reload/file-" + std::to_string(i) + ".bin";
            server.serve(path, {.size = 64 * 1024, .seed = static_cast<std::uint32_t>(i + 1)});
            // A second start hands its link to the running program and ends (it needs no
            // display for that).
            const std::vector<std::string> second = {program.string(), server.url(path)};
            const auto started = test::start_logged(second);
            if (!started) {
                fail("second start");
            }
            ::waitpid(*started, nullptr, 0);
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
        const std::uint64_t fetched_before = bytes_written(home / "Downloads");
        std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds));
        const std::uint64_t fetched = bytes_written(home / "Downloads") - fetched_before;
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        double seconds = 0;
        for (std::size_t i = 0; i < tree.size(); ++i) {
            const double used = static_cast<double>(cpu_ticks(tree[i]) - before[i]) / tick;
            std::printf("  %-24s pid %7d  CPU %.2f s, %.2f %% of a core\n",
                        process_name(tree[i]).c_str(), tree[i], used, 100.0 * used / cpu_seconds);
            seconds += used;
        }
        std::printf("CPU %s: %.2f s over %d s, %.3f %% of a core\n",
                    running > 0 ? "while downloading" : "at rest", seconds, cpu_seconds,
                    100.0 * seconds / cpu_seconds);
        if (running > 0) {
            std::printf("fetched meanwhile: %.1f MiB, %.0f KiB/s\n", fetched / 1048576.0,
                        fetched / 1024.0 / cpu_seconds);
        }
    }

    (void)desktop.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
