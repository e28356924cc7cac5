// The browser road through the real programs: quillo-native-host copied into a fresh folder
// with the bridge's stand-in application beside it as quillo-desktop (the real bridge server,
// handler and manager over a store in that folder, without a window), and a loopback server
// for the links. Measures, after the host has started the application:
//   - ping and add round trips through one long-lived host (as a browser's connectNative keeps
//     it), each request a new bridge connection as the host makes it;
//   - a host started for one message (start, connect, check, reply, exit), as sendNativeMessage
//     does;
//   - 50 hosts at once, each sending its pings, counting replies that were refused or lost.
// Prints the median, the 99th percentile and the slowest of each. The folder lives under
// $TMPDIR (default /tmp) and is removed at the end.
//
//   build/default/bench/bench_bridge [requests]

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/response.h"
#include "desktop/bridge/tests/browser_road.h"
#include "test/support/loopback_server.h"

namespace {

using namespace quillo::desktop::bridge::road;
using Clock = std::chrono::steady_clock;

const fs::path built_host = fs::path(QUILLO_BUILD_DIR) / "native-host" / "quillo-native-host";
const fs::path built_desktop =
    fs::path(QUILLO_BUILD_DIR) / "desktop" / "bridge" / "quillo-bridge-test-desktop";
const std::string ping = R"({"type":"ping","v":1})";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> samples) {
    if (samples.empty()) {
        std::printf("%-48s no samples\n", what);
        return;
    }
    std::sort(samples.begin(), samples.end());
    std::printf("%-48s median %8.3f ms   p99 %8.3f ms   max %8.3f ms   (%zu runs)\n", what,
                samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.back(),
                samples.size());
}

bool ok_reply(const std::optional<std::string>& body) {
    if (!body) {
        return false;
    }
    auto reply = quillo::bridge::parse_response(*body);
    return reply && reply->ok;
}

std::vector<double> timed(int runs, const std::function<bool(int)>& body) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!body(i)) {
            std::fprintf(stderr, "request %d failed\n", i);
            continue;
        }
        samples.push_back(ms_since(start));
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::string pattern = (fs::temp_directory_path() / "quillo-bench-bridge-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    int status = 0;
    {
        Installation installation(root, built_host, built_desktop);
        quillo::test::LoopbackServer server;
        server.serve("/small.bin", {.size = 16 * 1024});

        HostProcess host(installation);
        const auto first = Clock::now();
        if (!ok_reply(host.request(ping))) {
            std::fprintf(stderr, "the application did not answer\n");
            return 1;
        }
        std::printf("first ping, starting the application: %.1f ms\n", ms_since(first));

        report("ping, one long-lived host",
               timed(requests, [&](int) { return ok_reply(host.request(ping)); }));
        const std::string link = server.url("/small.bin");
        report("add, one long-lived host", timed(requests, [&](int i) {
                   return ok_reply(host.request(
                       R"({"type":"add","v":1,"requestId":"r","idempotencyKey":"bench-)" +
                       std::to_string(i) + R"(","url":")" + link + R"(","source":"selection"})"));
               }));
        host.close_input();

        report("ping, one host per message", timed(requests, [&](int) {
                   HostProcess once(installation);
                   const bool ok = ok_reply(once.request(ping));
                   return ok && once.wait_exit() == 0;
               }));

        constexpr int hosts = 50;
        const int per_host = std::max(1, requests / hosts);
        std::atomic<int> lost{0};
        std::vector<std::vector<double>> samples(hosts);
        const auto start = Clock::now();
        {
            std::vector<std::jthread> threads;
            for (int h = 0; h < hosts; ++h) {
                threads.emplace_back([&, h] {
                    HostProcess one(installation);
                    for (int i = 0; i < per_host; ++i) {
                        const auto sent = Clock::now();
                        if (ok_reply(one.request(ping))) {
                            samples[h].push_back(ms_since(sent));
                        } else {
                            ++lost;
                        }
                    }
                });
            }
        }
        const double wall = ms_since(start);
        std::vector<double> all;
        for (const auto& s : samples) {
            all.insert(all.end(), s.begin(), s.end());
        }
        report("ping, 50 hosts at once", all);
        std::printf("50 hosts x %d pings: %.1f ms in all, %d refused or lost\n", per_host, wall,
                    lost.load());
        status = lost.load() == 0 ? 0 : 1;
        installation.stop_desktop(std::chrono::seconds(10));
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
