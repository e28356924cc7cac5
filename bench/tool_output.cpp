// Cost of reading a video tool's output: one line of 8 MiB (a tool that writes without line
// breaks) fed in pieces of 8 KiB, as the pipe delivers it, and a burst of short progress lines.
// Each byte should be looked at once, whatever the pieces.
//
//   build/default/bench/bench_tool_output

#include <benchmark/benchmark.h>

#include <string>

#include "desktop/media/tool_output.h"

namespace {

using quillo::desktop::media::LineReader;

void feed_in_pieces(benchmark::State& state, const std::string& bytes, std::size_t piece) {
    std::size_t lines = 0;
    for (auto _ : state) {
        LineReader reader([&](std::string_view) { ++lines; });
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            reader.feed(std::string_view(bytes).substr(at, piece));
        }
        reader.finish();
    }
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void OneLongLine(benchmark::State& state) {
    feed_in_pieces(state, std::string(8 << 20, 'x'), 8192);
}
BENCHMARK(OneLongLine)->Unit(benchmark::kMillisecond);

void ProgressLines(benchmark::State& state) {
    std::string bytes;
    while (bytes.size() < (8 << 20)) {
        bytes += "BRL 123456789 987654321 hls-1080p\n";
    }
    feed_in_pieces(state, bytes, 8192);
}
BENCHMARK(ProgressLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
