// The manager's store paths with a large list: adds 10,000 downloads through add_download,
// then times, with all of them present, the full list read (what the window's list and the
// start-up recovery read), a pump pass that starts three of them, the queued-id read that
// every step of a pass makes, and one checkpoint write of a running download (16 segments).
// Prints the median and the slowest of each. The database lives in a fresh folder under
// $TMPDIR (default /tmp), removed at the end.
//
//   build/default/bench/bench_manager [downloads]

#include "core/manager.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench/idle_runner.h"
#include "core/add.h"
#include "core/queue.h"
#include "platform/protect.h"

namespace {

using namespace quillo;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    std::printf("%-44s median %9.3f ms   max %9.3f ms   (%zu runs)\n", what,
                samples[samples.size() / 2], samples.back(), samples.size());
}

std::vector<double> time_runs(int runs, const std::function<bool()>& body) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!body()) {
            std::fprintf(stderr, "run failed\n");
            std::exit(1);
        }
        samples.push_back(ms_since(start));
    }
    return samples;
}


}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/bench-manager-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;

    {
        core::ManagerEnvironment env;
        env.protector = std::make_shared<platform::KeyFileProtector>(dir);
        env.runner = bench::idle_runner;
        auto opened = core::open_manager(dir / "quillo.db", {}, env);
        if (!opened) {
            std::fprintf(stderr, "open: %s\n", core::manager_error_text(opened.error()).c_str());
            return 1;
        }
        core::DownloadManager& manager = **opened;

        std::vector<double> adds;
        adds.reserve(count);
        base::Uuid last{};
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            auto id = core::add_download(
                manager, "https://bench.test/files/" + std::to_string(i) + ".bin", dir, {});
            adds.push_back(ms_since(start));
            if (!id) {
                std::fprintf(stderr, "add: %s\n", core::manager_error_text(id.error()).c_str());
                return 1;
            }
            last = *id;
        }
        double total = 0;
        for (double a : adds) {
            total += a;
        }
        std::printf("%d adds: %.1f ms in all\n", count, total);
        report("add_download", adds);

        report("list_download_rows", time_runs(20, [&] {
                   auto rows = manager.store->list_download_rows();
                   return rows && rows->size() == static_cast<std::size_t>(count);
               }));
        // Each pass may start three more: the step reads all queued ids before every start.
        report("pump_queue (a pass starting 3 downloads)", time_runs(10, [&] {
                   manager.max_active.fetch_add(3);
                   core::pump_queue(manager);
                   return core::active_count(manager) == manager.max_active.load();
               }));
        report("queued_ids (one step of a pump pass)",
               time_runs(20, [&] { return manager.store->queued_ids().has_value(); }));

        store::PlanRecord plan{.name = "last.bin",
                               .final_url = "https://bench.test/files/last.bin",
                               .partial_path = dir / "last.bin.quillo-part",
                               .total_bytes = 16u << 20,
                               .strong_etag = "\"bench\""};
        for (std::uint64_t s = 0; s < 16; ++s) {
            plan.segments.push_back({s << 20, (s + 1) << 20, s << 20});
        }
        if (!manager.store->save_plan(last, plan)) {
            std::fprintf(stderr, "save_plan failed\n");
            return 1;
        }
        std::uint64_t step = 0;
        report("save_progress (checkpoint, 16 segments)", time_runs(50, [&] {
                   ++step;
                   for (auto& segment : plan.segments) {
                       segment.durable_offset = segment.start + step * 4096;
                   }
                   return manager.store->save_progress(last, plan.segments).has_value();
               }));
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
