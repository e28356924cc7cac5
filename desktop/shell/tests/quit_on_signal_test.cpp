#include "desktop/shell/quit_on_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <latch>

namespace quillo::desktop::shell {
namespace {

// The first signal starts the quit; a second one, while that quit still runs (here: for ever),
// ends the process at once, killed by that signal. The alarm ends a process that stays.
TEST(QuitOnSignalDeathTest, ASecondSignalEndsTheProcessWhileTheQuitRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int second : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(second);
        EXPECT_EXIT(
            {
                std::latch quitting(1);
                QuitOnSignal on_signal([&quitting] {
                    quitting.count_down();
                    for (;;) {
                        ::pause();
                    }
                });
                ::kill(::getpid(), SIGTERM);
                quitting.wait();
                ::alarm(5);
                ::kill(::getpid(), second);
                for (;;) {
                    ::pause();
                }
            },
            ::testing::KilledBySignal(second), "");
    }
}

}  // namespace
}  // namespace quillo::desktop::shell
