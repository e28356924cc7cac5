// list_downloads over 10,000 downloads while long commands wait: first on an idle program, then
// with 8 probes in flight (Debian's yt-dlp, each from a window of its own, so that none ends
// another) against a loopback server that takes every connection and never answers. Prints
// both medians and their ratio; the goal is a ratio within 2. The probes are ended (as Quit
// ends them) once the figures are taken, well within the tool's own 20 s wait for an answer.
//
//   build/default/bench/bench_long_commands [downloads]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/command_bench.h"
#include "desktop/media/media.h"

namespace {

using namespace quillo;
using namespace quillo::desktop;
using namespace quillo::bench;

constexpr int probes_in_flight = 8;
constexpr int runs = 30;

// Takes every connection and keeps it open without a byte of answer.
class SilentServer {
  public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            fail("loopback server");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this] {
            for (;;) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    return;
                }
                std::lock_guard lock(mutex_);
                clients_.push_back(client);
            }
        });
    }
    ~SilentServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int client : clients_) {
            ::close(client);
        }
    }
    std::string url(int i) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/watch?v=" + std::to_string(i);
    }
    std::size_t connections() {
        std::lock_guard lock(mutex_);
        return clients_.size();
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::jthread thread_;
};

double list_median(const CommandBench& bench) {
    Samples samples = time_runs(runs, [&] {
        auto answer = call(bench.context, "list_downloads", Json::object());
        return std::holds_alternative<commands::JsonText>(answer);
    });
    report("list_downloads", samples);
    return median(samples.wall);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
    if (!std::filesystem::exists("/usr/bin/yt-dlp")) {
        fail("Debian's yt-dlp is missing: run scripts/setup");
    }
    CommandBench bench(count);
    // Debian's yt-dlp as the installed tool.
    const std::filesystem::path data = bench.dir / "data";
    std::filesystem::create_directories(data / "tools" / "ffmpeg");
    std::filesystem::create_symlink("/usr/bin/yt-dlp", data / "tools" / "yt-dlp");
    std::filesystem::create_symlink("/usr/bin/ffmpeg", data / "tools" / "ffmpeg" / "ffmpeg");
    bench.context->media = media::new_media_state(data);
    std::printf("%d downloads in the store\n", count);

    std::printf("idle:\n");
    const double idle = list_median(bench);

    SilentServer server;
    std::atomic<int> answered{0};
    for (int i = 0; i < probes_in_flight; ++i) {
        commands::dispatch_invoke(bench.context,
                                  {"media_probe",
                                   {{"url", server.url(i)}},
                                   [&answered](commands::CommandAnswer) { ++answered; },
                                   "window-" + std::to_string(i)});
    }
    while (server.connections() < probes_in_flight) {
        if (answered > 0) {
            fail("a probe ended before it reached the server");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("%d probes waiting for the server:\n", probes_in_flight);
    const double loaded = list_median(bench);
    if (answered > 0) {
        fail("a probe ended while the figures were taken");
    }
    std::printf("ratio %.2f (goal: at most 2)\n", loaded / idle);

    // As Quit ends them.
    bench.long_lane.stop_others();
    while (answered < probes_in_flight) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
