// bench_transfer: the ranged transfer alone, from the loopback test server into a file.
//
//     bench_transfer [SIZE_MIB] [FOLDER] [WORKERS]
//
// 1024 MiB into a temporary folder, with 1, 4 and 16 workers, by default.
//
// The server runs in a child process, so the CPU time measured is the transfer's own (range
// workers, writer thread, checkpoints). For each worker count it prints the wall time, GiB/s
// and CPU seconds per GiB, and checks every byte of the file afterwards (outside the timing).
// Run by hand; nothing here is asserted.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/http.h"
#include "engine/plan.h"
#include "engine/range_transfer.h"
#include "platform/file.h"
#include "test/support/loopback_server.h"

namespace {

using namespace quillo;
constexpr std::uint64_t MiB = 1'048'576;
// The same seed goes to the child's server and to `LoopbackServer::body` in `file_is_whole`, so
// the check compares the file against exactly the bytes that were served.
constexpr std::uint32_t kSeed = 42;

// Accepts every plan, progress and finalizing write and stores nothing, so checkpoints cost only
// the call and the measured CPU is the transfer's own.
class NullSink final : public engine::DownloadSink {
  public:
    std::expected<void, engine::IoError> persist_plan(const engine::DownloadPlan&) override {
        return {};
    }
    std::expected<void, engine::IoError> persist_progress(
        const std::vector<store::Segment>&) override {
        return {};
    }
    std::expected<void, engine::IoError> persist_finalizing(const std::filesystem::path&) override {
        return {};
    }
};

// User plus system CPU of every thread in this process. RUSAGE_SELF leaves out child processes, so
// the forked server's work is not counted.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Serves the file until its parent closes the pipe; reports the port through `out`.
[[noreturn]] void serve(std::uint64_t size, int out, int hold) {
    // Runs in the forked child and is never returned from, so the parent's transfer never shares a
    // process with the server.
    test::LoopbackServer server;
    server.serve("/file.bin", {.size = size, .seed = kSeed});
    const std::uint16_t port = server.port();
    // The port goes out as two raw bytes, and the parent reads the same size. A short write exits
    // with status 1, which the parent sees as "the server did not start".
    if (write(out, &port, sizeof port) != sizeof port) {
        std::_Exit(1);
    }
    // Blocks until the parent closes its end of the hold pipe, which makes read return 0. `_Exit`
    // then skips the exit handlers and stdio buffers the child inherited from the parent.
    char byte;
    while (read(hold, &byte, 1) > 0) {
    }
    std::_Exit(0);
}

// The length must match first. The bytes are then compared in 16 MiB pieces, the last one
// shortened: for 20 MiB the pieces are 16 MiB at 0 and 4 MiB at 16 MiB.
bool file_is_whole(const std::filesystem::path& path, std::uint64_t size) {
    auto file = platform::system_file_system().open_read(path);
    if (!file || (*file)->length().value_or(0) != size) {
        return false;
    }
    std::string buffer(16 * MiB, '\0');
    for (std::uint64_t at = 0; at < size; at += buffer.size()) {
        const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), size - at);
        auto read = (*file)->read_at(std::as_writable_bytes(std::span(buffer.data(), n)), at);
        if (!read || *read != n ||
            buffer.compare(0, n, test::LoopbackServer::body(kSeed, at, n)) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * MiB;
    const std::filesystem::path folder =
        argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();

    // `port_pipe` carries the port from child to parent. `hold_pipe` keeps the child serving until
    // the parent closes its write end after the last run.
    int port_pipe[2];
    int hold_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(hold_pipe) != 0) {
        std::perror("pipe");
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        // The child must close its copy of the hold pipe's write end, or its own read would never
        // see end of file.
        close(port_pipe[0]);
        close(hold_pipe[1]);
        serve(size, port_pipe[1], hold_pipe[0]);
    }
    // With its write end closed here, a child that dies before writing makes the read below return
    // 0 instead of blocking.
    close(port_pipe[1]);
    close(hold_pipe[0]);
    std::uint16_t port = 0;
    if (read(port_pipe[0], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file.bin";

    // One engine is shared by every worker count.
    auto made = engine::create_engine(engine::EngineConfig{});
    if (!made) {
        std::fprintf(stderr, "%s\n", engine::format_download_error(made.error()).c_str());
        return 1;
    }
    auto eng = std::make_shared<engine::Engine>(std::move(*made));

    std::printf("%llu MiB into %s\n", static_cast<unsigned long long>(size / MiB), folder.c_str());
    std::printf("workers  wall_s  GiB/s  cpu_s/GiB  whole\n");
    int status = 0;
    // A third argument replaces the three default counts with a single one.
    std::vector<std::uint64_t> counts{1, 4, 16};
    if (argc > 3) {
        counts = {std::strtoull(argv[3], nullptr, 10)};
    }
    for (const std::uint64_t workers : counts) {
        // The pid in the name keeps concurrent runs apart. The file is removed after each count,
        // so the next run can create it again.
        const std::filesystem::path path =
            folder / ("bench_transfer." + std::to_string(getpid()) + ".quillo-part");
        engine::DownloadPlan plan;
        plan.total_bytes = size;
        plan.final_url = url;
        plan.name = "file.bin";
        plan.partial_path = path;
        plan.segments = engine::even_segment_bounds(size, workers);
        plan.strong_etag = "\"v1\"";
        auto file = platform::system_file_system().create_new(path);
        if (!file) {
            std::fprintf(stderr, "%s\n", platform::to_string(file.error()).c_str());
            return 1;
        }
        plan.file = std::move(*file);
        // The probe is built by hand, with the same strong ETag as the plan, so no probing request
        // falls inside the timed span.
        engine::ProbeResult probe{.total = size,
                                  .final_url = *net::Url::parse(url),
                                  .strong_etag = "\"v1\"",
                                  .last_modified = std::nullopt};
        engine::TransferJob job;
        job.workers = workers;
        job.engine = eng;
        job.sink = std::make_shared<NullSink>();
        job.progress = std::make_shared<engine::TransferProgress>();

        const double cpu_before = cpu_seconds();
        const auto started = std::chrono::steady_clock::now();
        const auto result = engine::transfer_body(job, plan, probe);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double cpu = cpu_seconds() - cpu_before;
        // Closes the plan's handle before the file is reopened for the check and then removed.
        plan.file.reset();
        if (!result) {
            std::fprintf(stderr, "%llu workers: %s\n", static_cast<unsigned long long>(workers),
                         engine::format_download_error(result.error()).c_str());
            status = 1;
        }
        // For the default 1024 MiB this gives 1.0. A 2 s wall time then prints 0.50 GiB/s, and 1.5
        // s of CPU prints 1.50 cpu_s/GiB.
        const double gib = static_cast<double>(size) / (1024.0 * MiB);
        // The file is checked only after a successful transfer. A failed one prints NO, and its
        // status is already 1.
        const bool whole = result && file_is_whole(path, size);
        std::printf("%7llu  %6.2f  %5.2f  %9.2f  %s\n", static_cast<unsigned long long>(workers),
                    wall, gib / wall, cpu / gib, whole ? "yes" : "NO");
        std::fflush(stdout);
        std::filesystem::remove(path);
        status |= whole ? 0 : 1;
    }
    // Closing the write end ends the child's wait loop, and waitpid reaps it.
    close(hold_pipe[1]);
    waitpid(child, nullptr, 0);
    return status;
}
