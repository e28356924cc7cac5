// A copy of the program as far as the single-instance guard goes, for the tests that need its
// program file somewhere of their own (an update trades the folder it runs from):
//
//   instance_probe hold SOCKET          holds the instance socket: prints "first" (or the error,
//                                       exit 101), then "start <arguments>" for each later
//                                       start; SIGUSR1 makes it step aside ("aside"), SIGTERM
//                                       ends it
//   instance_probe start SOCKET ARGS... one start with ARGS: prints "handed over", "first"
//                                       when it holds the socket itself, or the error (exit
//                                       101); QUILLO_PROBE_UPDATE_BUDGET_MS sets how long it
//                                       waits for a copy that an update replaces
//
// Every line is flushed at once.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/shell/single_instance.h"

namespace {

using namespace quillo::desktop::shell;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The next of SIGUSR1 and SIGTERM.
int next_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    int got = 0;
    return sigwait(&set, &got) == 0 ? got : SIGTERM;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: instance_probe hold|start SOCKET [ARGS...]\n");
        return 2;
    }
    // Before any thread: the signals are taken by sigwait alone.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const std::string mode = argv[1];
    InstanceOptions options;
    options.socket_path = argv[2];
    if (const char* budget = std::getenv("QUILLO_PROBE_UPDATE_BUDGET_MS")) {
        options.update_budget = std::chrono::milliseconds(std::atoll(budget));
    }
    SecondStart start{{argv[0]}, "/"};
    for (int i = 3; i < argc; ++i) {
        start.args.emplace_back(argv[i]);
    }
    auto claimed = claim_instance(start, options);
    if (!claimed) {
        say(claimed.error());
        return 101;
    }
    if (std::holds_alternative<HandedOver>(*claimed)) {
        say("handed over");
        return 0;
    }
    say("first");
    if (mode != "hold") {
        return 0;
    }
    auto& guard = std::get<std::unique_ptr<InstanceGuard>>(*claimed);
    guard->serve([](SecondStart later, HandOverReceipt receipt) {
        std::string line = "start";
        for (std::size_t i = 1; i < later.args.size(); ++i) {
            line += " " + later.args[i];
        }
        say(line);
        receipt.confirm();
    });
    while (next_signal() == SIGUSR1) {
        guard->step_aside();
        say("aside");
    }
    return 0;
}
