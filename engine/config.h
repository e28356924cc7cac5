#pragma once
// The engine's tuning record. The defaults are the values the program always runs with; the
// user's per-download choices (connections, adaptive mode) travel with each download instead.

#include <chrono>
#include <cstdint>

namespace quillo::engine {

struct EngineConfig {
    // First and largest delay of the retry back-off.
    std::chrono::milliseconds retry_base = std::chrono::seconds(1);
    std::chrono::milliseconds retry_max = std::chrono::seconds(60);
    // Setting up one connection, and each single read of a response (restarted after every
    // successful read; a request as a whole has no limit).
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
    std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
    // From sending a request to the last byte of its response's header, redirects and
    // connecting included; a header still coming then fails the attempt as a network error.
    // As long as the read timeout, so a server that answers at once is never cut shorter
    // than before, while one that dribbles its header can no longer hold an attempt forever.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
    // A checkpoint is due this long after the last one.
    std::chrono::milliseconds checkpoint_interval = std::chrono::seconds(2);
    // Measuring period of the adaptive connection count.
    std::chrono::milliseconds adaptive_period = std::chrono::seconds(3);
    // At the end of a download, a connection that has received nothing for this long loses
    // its range to a free one (well before read_timeout would give up on it).
    std::chrono::milliseconds tail_stall = std::chrono::seconds(2);
    // Largest, and default, number of connections of one download.
    std::uint64_t max_connections = 16;
    // Smallest file split into several segments by a fixed plan (and worked on by the adaptive
    // count), and smallest share of one segment.
    std::uint64_t split_min_size = 16 * 1024 * 1024;
    std::uint64_t min_segment = 4 * 1024 * 1024;
    // Messages the channel to the writer thread holds.
    std::uint64_t writer_queue = 256;
    // A checkpoint is due after this many bytes written since the last one.
    std::uint64_t checkpoint_bytes = 8 * 1024 * 1024;
    // Permits of each origin's connection semaphore and of the engine-wide one.
    std::uint64_t per_host_connections = 16;
    std::uint64_t total_connections = 32;
    // Smallest file for which an adaptive plan starts with several segments, and how many.
    std::uint64_t adaptive_start_min_size = 64 * 1024 * 1024;
    std::uint64_t adaptive_start_connections = 4;
    // Attempts of the probe and of one range before a retryable error is given up.
    std::uint32_t max_attempts = 5;
    // Adaptive connection count for a download that brings no choice of its own.
    bool adaptive = true;
    bool enable_http3 = true;

    friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

}  // namespace quillo::engine
