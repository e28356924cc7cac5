// The application starts but never listens: the host tries again every 250 ms and gives up
// with "not_running" once 15 s have passed since the start. Takes those 15 s.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "native-host/tests/host_run.h"

namespace quillo::native_host::testing {
namespace {

using NeverServes = HostFixture;

TEST_F(NeverServes, TheHostGivesUpAfterFifteenSeconds) {
    place_fake_desktop("never");
    const auto start = std::chrono::steady_clock::now();
    const HostRun run =
        this->run(frame(R"({"type":"status","v":1,"id":"d1"})"), std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - start;
    std::cout << "host gave up after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(frames_of(run.out),
              std::vector<std::string>{R"({"v":1,"ok":false,"code":"not_running",)"
                                       R"("message":"Brastow Downloader did not start in time"})"});
    EXPECT_EQ(run.err, "");
    EXPECT_GE(took, std::chrono::seconds(15));
}

}  // namespace
}  // namespace quillo::native_host::testing
