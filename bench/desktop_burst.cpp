// quillo-desktop under a burst of completions: small downloads from a loopback server, all
// finishing as fast as they can (each completion announces a toast). Reports the wall time to
// the first and the last file, the program's own peak resident set (VmHWM), the peak resident
// and proportional sets of the program together with WebKit's processes and the most web
// processes alive at once (sampled every 20 ms, the proportional set every 200 ms), what they
// hold at the end counting each page once, the CPU time of each process, and whether the
// program still runs afterwards and quits with status 0. A start takes at most 1,000 links, so
// the rest are handed over by second starts, 1,000 at a time.
//
//   --frames      also the main window's frames while the files arrive: the test build of the
//                 program (desktop-automated/) runs, its window shows the list, and a probe in
//                 its page times every animation frame and paints a two-pixel dot in each, so
//                 that every frame goes through the web process and the program's window; the
//                 links are handed over once the probe runs, and the figures count from then.
//                 Reports the frames over 200 ms and over 500 ms, the longest, and the time
//                 spent in frames over 200 ms. A burst of 1 is the cost of one toast.
//   --toasts-off  the setting notify_done is off: no toasts, the baseline of the figures
//   --wm          the display gets a window manager (openbox), as a desktop has
//   --settle S    seconds measured after the last file (default 3), while the last toast shows
//   --program P   measures the program P (with --frames, a test build) instead of the one
//                 built beside this benchmark
//
// The private HOME and XDG folders live under $TMPDIR (default /tmp); TMPDIR=/dev/shm keeps the
// disk out of the figures.
//
//   build/default/bench/bench_desktop_burst [downloads] [KiB-each] [--frames] [--toasts-off]
//                                           [--wm] [--settle S] [--program P]

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "bench/desktop_run.h"
#include "bench/page_session.h"
#include "test/support/loopback_server.h"

using namespace quillo;
using namespace quillo::bench::desktop;

namespace {

std::size_t finished_files(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.is_regular_file() && entry.path().extension() != ".quillo-part") {
            ++count;
        }
    }
    return count;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The page has started: its status bar names the version it read.
constexpr const char* page_booted =
    "return /^Brastow Downloader v\\d/.test(document.querySelector('footer .muted')?.textContent "
    "?? '')";

void print_frames(const FrameReport& frames) {
    long over_500 = 0;
    double total = 0;
    for (const auto& [at, gap] : frames.gaps_ms) {
        over_500 += gap > 500 ? 1 : 0;
        total += gap;
    }
    std::printf(
        "main window: %ld frames in %.0f ms; %zu over 200 ms, %ld over 500 ms, the "
        "longest %.0f ms; %.0f ms in frames over 200 ms\n",
        frames.frames, frames.elapsed_ms, frames.gaps_ms.size(), over_500, frames.longest_ms,
        total);
    if (!frames.gaps_ms.empty() && frames.gaps_ms.size() <= 40) {
        std::printf("frames over 200 ms (length at the time it began, from the hand-over):");
        for (const auto& [at, gap] : frames.gaps_ms) {
            std::printf(" %.0f@%.0f", gap, at);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    bool frames = false;
    bool toasts_off = false;
    bool window_manager = false;
    int settle = 3;
    std::optional<fs::path> chosen_program;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frames") {
            frames = true;
        } else if (arg == "--toasts-off") {
            toasts_off = true;
        } else if (arg == "--wm") {
            window_manager = true;
        } else if (arg == "--settle" && i + 1 < argc) {
            settle = std::atoi(argv[++i]);
        } else if (arg == "--program" && i + 1 < argc) {
            chosen_program = fs::canonical(argv[++i]);
        } else {
            positional.push_back(arg);
        }
    }
    const int count = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 500;
    const int kib = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 64;
    const fs::path program =
        chosen_program ? *chosen_program : (frames ? built_automated_program() : built_program());
    const fs::path home = private_home([&](core::DownloadManager& manager, const fs::path&) {
        if (toasts_off && !core::set_app_setting(manager, "notify_done", "0")) {
            fail("setting");
        }
    });

    test::LoopbackServer server;
    std::vector<std::string> links;
    for (int i = 0; i < count; ++i) {
        const std::string path = "/burst/file-" + std::to_string(i) + ".bin";
        server.serve(path, {.size = static_cast<std::uint64_t>(kib) * 1024,
                            .seed = static_cast<std::uint32_t>(i + 1)});
        links.push_back(server.url(path));
    }
    std::printf("%d downloads of %d KiB from %s, toasts %s%s\n", count, kib,
                server.url("/").c_str(), toasts_off ? "off" : "on",
                window_manager ? ", with a window manager" : "");
    std::printf("program: %s\n", program.c_str());
    std::fflush(stdout);

    // A second start hands its links to the running program and ends.
    constexpr std::size_t links_per_start = 1000;
    const auto start_links = [&](std::size_t from) {
        const std::size_t to = std::min(links.size(), from + links_per_start);
        return std::vector<std::string>(links.begin() + static_cast<std::ptrdiff_t>(from),
                                        links.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const auto hand_over = [&](std::size_t from) {
        for (; from < links.size(); from += links_per_start) {
            std::vector<std::string> second = {program.string()};
            const std::vector<std::string> some = start_links(from);
            second.insert(second.end(), some.begin(), some.end());
            const auto started =
                test::start_logged(second, {.log = home / "second-start.log", .append = true});
            if (started) {
                ::waitpid(*started, nullptr, 0);
            }
        }
    };

    const fs::path log = home / "program.log";
    std::optional<RunningDesktop> desktop;
    std::optional<PageSession> page;
    Clock::time_point began;
    if (frames) {
        const int inspector = free_port();
        setenv("WEBKIT_INSPECTOR_SERVER", ("127.0.0.1:" + std::to_string(inspector)).c_str(), 1);
        desktop.emplace(program, std::vector<std::string>{}, log, window_manager);
        unsetenv("WEBKIT_INSPECTOR_SERVER");
        page.emplace(inspector, home / "webdriver.log");
        if (!page->open(std::chrono::seconds(120)) ||
            !page->wait_until(page_booted, std::chrono::seconds(60)) ||
            // The page's first list and paints are done.
            (std::this_thread::sleep_for(std::chrono::seconds(2)), !page->run(frame_probe_start))) {
            std::printf("no WebDriver session with the page, or the probe did not start\n");
            std::fflush(stdout);
            const fs::path driver_log = home / "webdriver.log";
            (void)std::system(
                ("tail -5 '" + log.string() + "' '" + driver_log.string() + "'").c_str());
            page.reset();
            desktop.reset();
            std::error_code ec;
            fs::remove_all(home, ec);
            return 1;
        }
        began = Clock::now();
        hand_over(0);
    } else {
        desktop.emplace(program, start_links(0), log, window_manager);
        began = desktop->started();
        hand_over(links_per_start);
    }

    // CPU from then on, by process; the program's count takes in its children that ended
    // meanwhile (a web process, say).
    std::map<pid_t, long long> cpu_before;
    for (pid_t pid : with_descendants(desktop->pid())) {
        cpu_before[pid] = cpu_ticks(pid, pid == desktop->pid());
    }
    long peak_tree_kb = 0;
    long peak_pss_kb = 0;
    std::size_t most_web = 0;
    std::size_t samples = 0;
    std::optional<Clock::duration> first_file;
    std::optional<Clock::duration> last_file;
    const auto sample = [&] {
        long tree_kb = 0;
        long pss_kb = 0;
        std::size_t web = 0;
        const bool with_pss = samples++ % 10 == 0;
        for (pid_t pid : with_descendants(desktop->pid())) {
            const std::string proc = "/proc/" + std::to_string(pid);
            tree_kb += field_kb(read_file(proc + "/status"), "VmRSS");
            if (with_pss) {
                pss_kb += field_kb(read_file(proc + "/smaps_rollup"), "Pss");
            }
            web += process_name(pid) == "WebKitWebProces" ? 1 : 0;
        }
        peak_tree_kb = std::max(peak_tree_kb, tree_kb);
        peak_pss_kb = std::max(peak_pss_kb, pss_kb);
        most_web = std::max(most_web, web);
    };
    while (Clock::now() - began < std::chrono::minutes(5)) {
        if (desktop->pid() > 0) {
            if (!desktop->alive()) {
                break;
            }
            sample();
        }
        const std::size_t done = finished_files(home / "Downloads");
        if (done > 0 && !first_file) {
            first_file = Clock::now() - began;
        }
        if (done >= static_cast<std::size_t>(count)) {
            last_file = Clock::now() - began;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The last toasts come and the program settles.
    for (int i = 0; i < settle * 50 && desktop->alive(); ++i) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool alive = desktop->alive();
    std::optional<FrameReport> frame_report;
    if (page && alive) {
        frame_report = read_frames(*page);
    }
    std::map<std::string, double> cpu_seconds;
    if (alive) {
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        for (pid_t pid : with_descendants(desktop->pid())) {
            const long long used = cpu_ticks(pid, pid == desktop->pid()) - cpu_before[pid];
            cpu_seconds[process_name(pid)] += static_cast<double>(used) / tick;
        }
    }
    const long own_peak_kb =
        alive ? field_kb(read_file("/proc/" + std::to_string(desktop->pid()) + "/status"), "VmHWM")
              : 0;
    const std::optional<long> unique_kb =
        alive ? unique_resident_kb(with_descendants(desktop->pid())) : std::nullopt;

    std::printf("files: %zu of %d\n", finished_files(home / "Downloads"), count);
    if (first_file && last_file) {
        std::printf(
            "wall time: %.0f ms from the %s to the last file (first file at %.0f ms, "
            "%.0f ms from the first to the last)\n",
            ms(*last_file), frames ? "hand-over" : "start", ms(*first_file),
            ms(*last_file - *first_file));
    }
    std::printf(
        "peak resident: quillo-desktop %.1f MB (VmHWM); with WebKit's processes %.1f MB "
        "(sampled), proportional %.1f MB (sampled)",
        own_peak_kb / 1024.0, peak_tree_kb / 1024.0, peak_pss_kb / 1024.0);
    if (unique_kb) {
        std::printf("; at the end %.1f MB counting each page once", *unique_kb / 1024.0);
    }
    std::printf("\nmost web processes at once: %zu\n", most_web);
    if (!cpu_seconds.empty()) {
        std::printf("CPU from the %s to the end:", frames ? "hand-over" : "start");
        for (const auto& [name, seconds] : cpu_seconds) {
            std::printf(" %s %.2f s", name.c_str(), seconds);
        }
        std::printf("\n");
    }
    if (frame_report) {
        print_frames(*frame_report);
    } else if (frames) {
        std::printf("main window: the frame probe could not be read\n");
    }
    std::printf("still running afterwards: %s\n", alive ? "yes" : "NO");
    page.reset();
    const int status = desktop->stop();
    std::printf("exit status: %d\n", status);
    if (!alive || status != 0) {
        std::printf("--- program log (last lines)\n");
        std::fflush(stdout);
        (void)std::system(("grep -v '^$' '" + log.string() + "' | tail -5").c_str());
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return alive && status == 0 ? 0 : 1;
}
