// quillo-desktop under a burst of completions: small downloads from a loopback server, given
// on the command line, all finishing as fast as they can (each completion announces a toast).
// Reports the wall time from the program's start to its first and its last file, the
// program's own peak resident set (VmHWM), the peak resident set of the program together with
// WebKit's processes and the most web processes alive at once (both sampled every 20 ms), and
// whether the program still runs afterwards and quits with status 0.
//
// The private HOME and XDG folders live under $TMPDIR (default /tmp); TMPDIR=/dev/shm keeps the
// disk out of the figures.
//
//   build/default/bench/bench_desktop_burst [downloads] [KiB-each]

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench/desktop_run.h"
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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 500;
    const int kib = argc > 2 ? std::atoi(argv[2]) : 64;
    const fs::path program = built_program();
    const fs::path home = private_home({});

    test::LoopbackServer server;
    std::vector<std::string> links;
    for (int i = 0; i < count; ++i) {
        const std::string path = "/burst/file-" + std::to_string(i) + ".bin";
        server.serve(path, {.size = static_cast<std::uint64_t>(kib) * 1024,
                            .seed = static_cast<std::uint32_t>(i + 1)});
        links.push_back(server.url(path));
    }
    std::printf("%d downloads of %d KiB from %s\n", count, kib, server.url("/").c_str());
    std::fflush(stdout);

    const fs::path log = home / "program.log";
    RunningDesktop desktop(program, links, log);
    long peak_tree_kb = 0;
    std::size_t most_web = 0;
    std::optional<Clock::duration> first_file;
    std::optional<Clock::duration> last_file;
    const auto sample = [&] {
        long tree_kb = 0;
        std::size_t web = 0;
        for (pid_t pid : with_descendants(desktop.pid())) {
            tree_kb += field_kb(read_file("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
            web += process_name(pid) == "WebKitWebProces" ? 1 : 0;
        }
        peak_tree_kb = std::max(peak_tree_kb, tree_kb);
        most_web = std::max(most_web, web);
    };
    while (Clock::now() - desktop.started() < std::chrono::minutes(5)) {
        if (desktop.pid() > 0) {
            if (!desktop.alive()) {
                break;
            }
            sample();
        }
        const std::size_t done = finished_files(home / "Downloads");
        if (done > 0 && !first_file) {
            first_file = Clock::now() - desktop.started();
        }
        if (done >= static_cast<std::size_t>(count)) {
            last_file = Clock::now() - desktop.started();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The last toasts come and the program settles.
    for (int i = 0; i < 100 && desktop.alive(); ++i) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool alive = desktop.alive();
    const long own_peak_kb =
        alive ? field_kb(read_file("/proc/" + std::to_string(desktop.pid()) + "/status"), "VmHWM")
              : 0;

    std::printf("files: %zu of %d\n", finished_files(home / "Downloads"), count);
    if (first_file && last_file) {
        std::printf("wall time: %.0f ms from the start to the last file (first file at %.0f ms, "
                    "%.0f ms from the first to the last)\n",
                    ms(*last_file), ms(*first_file), ms(*last_file - *first_file));
    }
    std::printf("peak resident: quillo-desktop %.1f MB (VmHWM); with WebKit's processes %.1f MB "
                "(sampled)\n",
                own_peak_kb / 1024.0, peak_tree_kb / 1024.0);
    std::printf("most web processes at once: %zu\n", most_web);
    std::printf("still running afterwards: %s\n", alive ? "yes" : "NO");
    const int status = desktop.stop();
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
