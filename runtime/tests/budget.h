#pragma once
// Runs work that could hang (a shutdown race, a wait that should have been woken) under a time
// budget: a hang aborts the test binary with a message instead of blocking the whole suite.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace quillo::runtime::testing {

inline void within_budget(std::chrono::milliseconds budget, const char* what,
                          std::function<void()> work) {
    std::packaged_task<void()> task(std::move(work));
    auto done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(budget) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not finish within %lld ms\n", what,
                     static_cast<long long>(budget.count()));
        std::abort();
    }
    runner.join();
    done.get();
}

}  // namespace quillo::runtime::testing
