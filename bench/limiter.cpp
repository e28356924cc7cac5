// Cost of the bandwidth limiter on a chunk's path when no limit is set: one wait_for_bandwidth
// call of one piece (16 KiB) per iteration, by 1 and by 8 threads. With 8 threads each thread
// has its own download, as the range workers of different downloads would; "shared" puts all
// threads on one download, as the workers of one download would.
//
//   build/default/bench/bench_limiter

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include "engine/bandwidth.h"

namespace {

using quillo::engine::BandwidthHandle;
using quillo::engine::RateLimiter;

std::shared_ptr<RateLimiter> shared_limiter;
std::vector<std::shared_ptr<BandwidthHandle>> handles;

void set_up(const benchmark::State& state, bool one_download) {
    if (state.thread_index() != 0) {
        return;
    }
    shared_limiter = RateLimiter::create(std::nullopt);
    handles.clear();
    const int downloads = one_download ? 1 : state.threads();
    for (int i = 0; i < downloads; ++i) {
        handles.push_back(quillo::engine::register_download(shared_limiter, std::nullopt, 1));
    }
}

void tear_down(const benchmark::State& state) {
    if (state.thread_index() == 0) {
        handles.clear();
        shared_limiter.reset();
    }
}

void run(benchmark::State& state, bool one_download) {
    const std::stop_token never;
    // Google Benchmark starts all threads of a run together and puts the set-up of thread 0
    // before the first iteration of every thread.
    const auto& handle = handles[one_download ? 0 : state.thread_index()];
    for (auto _ : state) {
        auto result = quillo::engine::wait_for_bandwidth(handle, 16'384, never);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UnlimitedOwnDownload(benchmark::State& state) {
    run(state, false);
}
void BM_UnlimitedSharedDownload(benchmark::State& state) {
    run(state, true);
}

void BM_NoHandle(benchmark::State& state) {
    const std::shared_ptr<BandwidthHandle> none;
    for (auto _ : state) {
        auto result = quillo::engine::wait_for_bandwidth(none, 16'384, {});
        benchmark::DoNotOptimize(result);
    }
}

}  // namespace

BENCHMARK(BM_NoHandle);
BENCHMARK(BM_UnlimitedOwnDownload)
    ->Setup([](const benchmark::State& s) { set_up(s, false); })
    ->Teardown(tear_down)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_UnlimitedSharedDownload)
    ->Setup([](const benchmark::State& s) { set_up(s, true); })
    ->Teardown(tear_down)
    ->Threads(8)
    ->UseRealTime();

BENCHMARK_MAIN();
