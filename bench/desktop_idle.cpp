// quillo-desktop idle with a large history: its resident memory together with WebKit's
// processes, once the window shows the list.
//
// Makes a private HOME and XDG folders under $TMPDIR (default /tmp), adds the downloads through
// the manager (paused, so nothing runs; TMPDIR=/dev/shm makes the 10,000 commits quick), starts
// the program under xvfb-run, waits until its window is visible and then `settle` seconds more,
// and prints the resident set (VmRSS) and the proportional set (Pss, shared pages split between
// the processes that map them) of the program and of each of its child processes.
//
//   build/default/bench/bench_desktop_idle [downloads] [settle-seconds]

#include <cstdio>
#include <string>

#include "bench/desktop_run.h"
#include "core/add.h"

using namespace quillo;
using namespace quillo::bench::desktop;

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int settle = argc > 2 ? std::atoi(argv[2]) : 10;
    const fs::path program = built_program();
    const fs::path home = private_home([count](core::DownloadManager& manager, const fs::path& home) {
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
    std::printf("%d downloads in the store\n", count);
    std::fflush(stdout);

    RunningDesktop desktop(program, {});
    const auto shown = desktop.wait_window();
    std::printf("window visible after %lld ms; settling %d s\n",
                static_cast<long long>(shown.count()), settle);
    std::this_thread::sleep_for(std::chrono::seconds(settle));

    long rss_total = 0;
    long pss_total = 0;
    for (pid_t pid : with_descendants(desktop.pid())) {
        const auto proc = "/proc/" + std::to_string(pid);
        const long rss = field_kb(read_file(proc + "/status"), "VmRSS");
        const long pss = field_kb(read_file(proc + "/smaps_rollup"), "Pss");
        std::printf("  %-24s pid %7d  rss %7ld kB  pss %7ld kB\n", process_name(pid).c_str(), pid,
                    rss, pss);
        rss_total += rss;
        pss_total += pss;
    }
    std::printf("together: rss %.1f MB, pss %.1f MB\n", rss_total / 1024.0, pss_total / 1024.0);

    (void)desktop.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
