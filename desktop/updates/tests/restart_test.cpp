/*
 * Checks start_successor, which starts a new program and waits until it writes to the descriptor
 * named in QUILLO_UPDATE_READY_FD, within a budget on a given clock. When the program fails, stays
 * silent or the wait is stopped, the program and what it started are ended. Each test writes a
 * shell script into the sandbox as the new program. The scripts record output and pids in sandbox
 * files, and the tests poll /proc for those pids to see that the processes ended.
 */
#include "desktop/updates/restart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "desktop/updates/tests/minisign_tool.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::updates {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Successor : public ::testing::Test {
  protected:
    // A new program: a shell script with `body`.
    fs::path program(const std::string& body) {
        // The #! line and mode 0755 let exec run the script directly.
        const auto path = sandbox_.write_file("quillo-desktop", "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms(0755));
        return path;
    }
    // Whether the process whose pid the script wrote into `name` has ended (a zombie that
    // nobody reaped yet counts as ended).
    bool gone(const std::string& name) const {
        // An empty or missing pid file means the script has not yet written it, so waiting on gone
        // cannot pass before the process exists.
        const std::string pid = testing::read_text(sandbox_ / name);
        if (pid.empty()) {
            return false;
        }
        // Only the first line is the pid. An empty stat means no such process.
        const std::string stat = testing::read_text("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
        // The state letter follows the last ") ", since the command name in parentheses may itself
        // hold ") ".
        const auto state = stat.rfind(") ");
        return stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
    }

    test::Sandbox sandbox_;
};

TEST_F(Successor, StartsWithOurArgumentsAndNoneOfOurFilesAndRunsOnOnceItReported) {
    const auto report = sandbox_ / "report";
    const auto exe = program(
        "{ echo \"$0\"; for a in \"$@\"; do echo \"[$a]\"; done;\n"
        "  echo \"fd=$QUILLO_UPDATE_READY_FD\";\n"
        "  if [ -e /proc/$$/fd/42 ]; then echo inherited; else echo clean; fi; } > " +
        report.string() +
        "\n"
        "printf R >&\"$QUILLO_UPDATE_READY_FD\"\n"
        "exec 3>&-\n"
        "echo $$ > " +
        (sandbox_ / "pid").string() +
        "\n"
        "sleep 2\n");
    // A descriptor without close-on-exec, as a lock file or socket of a library might be.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    // The stray descriptor is placed at 42 so that the script can test for /proc/$$/fd/42 and
    // report "clean" only if it was not passed on.
    ASSERT_EQ(::dup2(stray, 42), 42);
    const std::vector<std::string> args{"--background", "two words"};
    auto started = start_successor(exe, args, 10s, {});
    ::close(42);
    ::close(stray);
    ASSERT_TRUE(started) << started.error();
    // Every argument keeps its word boundaries, and the report descriptor arrives as 3.
    EXPECT_EQ(testing::read_text(report),
              exe.string() + "\n[--background]\n[two words]\nfd=3\nclean\n");
    // It is not ended for having reported.
    ASSERT_TRUE(test::wait_for([&] { return !testing::read_text(sandbox_ / "pid").empty(); }));
    EXPECT_FALSE(gone("pid"));
}

TEST_F(Successor, AProgramThatDoesNotReportIsEndedWithAllItStarted) {
    struct Case {
        std::string name;
        std::string body;
        std::string error;
        std::chrono::milliseconds budget = 10s;
    };
    // Each script cds into the sandbox so that its relative "child" file lands there; a background
    // sleep records its pid in it.
    const std::vector<Case> cases = {
        {"ends", "exit 3\n", "the new program ended with status 3 during its start"},
        {"is killed", "kill -TERM $$\n", "the new program was ended by signal 15 during its start"},
        {"closes its report and runs on", "exec 3>&-\nsleep 30 & echo $! > child\nwait\n",
         "the new program closed its report without starting"},
        {"never reports", "sleep 30 & echo $! > child\nwait\n",
         "the new program did not finish its start within 1 second", 1s},
    };
    for (const Case& c : cases) {
        // Clears the previous case's child file so that the check below sees only this case's
        // process.
        fs::remove(sandbox_ / "child");
        const auto exe = program("cd " + sandbox_.path().string() + "\n" + c.body);
        auto started = start_successor(exe, {}, c.budget, {});
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error(), c.error) << c.name;
        if (fs::exists(sandbox_ / "child")) {
            // Killed with the program, dying a moment later.
            EXPECT_TRUE(test::wait_for([&] { return gone("child"); })) << c.name;
        }
    }
}

// The budget is counted on the clock it is given: a fake one stepped past it ends the wait,
// however little real time went by, and the new program with it.
TEST_F(Successor, TheBudgetIsReadFromTheGivenClock) {
    base::FakeClock clock;
    const auto exe = program("echo $$ > " + (sandbox_ / "pid").string() + "\nsleep 30\n");
    // The stepper advances the clock only once start_successor sleeps on it, so the 1-hour budget
    // runs out almost at once and the error says 3600 seconds.
    std::jthread stepper([&] {
        if (test::wait_for([&] { return clock.sleepers() > 0; })) {
            clock.advance(1h);
        }
    });
    auto started = start_successor(exe, {}, 1h, {}, clock);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "the new program did not finish its start within 3600 seconds");
    // The program may be ended before it writes its pid, leaving nothing to check.
    if (!testing::read_text(sandbox_ / "pid").empty()) {
        EXPECT_TRUE(test::wait_for([&] { return gone("pid"); }));
    }
}

TEST_F(Successor, NoProgramToStartAndAStoppedWait) {
    sandbox_.write_file("garbage", std::string(64, 'x'));
    fs::permissions(sandbox_ / "garbage", fs::perms(0755));
    // Sixty-four 'x' bytes with the execute bit fail exec with error 8, and a missing path fails
    // with error 2.
    auto started = start_successor(sandbox_ / "garbage", {}, 10s, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "the new program could not be started: Exec format error (os error 8)");
    started = start_successor(sandbox_ / "missing", {}, 10s, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "the new program could not be started: No such file or directory (os error 2)");

    const auto exe = program("echo $$ > " + (sandbox_ / "pid").string() + "\nsleep 30\n");
    std::stop_source stop;
    // Stops the wait only after the program has written its pid, so a running process must be
    // ended.
    std::jthread stopper([&] {
        (void)test::wait_for([&] { return !testing::read_text(sandbox_ / "pid").empty(); });
        stop.request_stop();
    });
    started = start_successor(exe, {}, 30s, stop.get_token());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "the update was stopped while the new program started");
    EXPECT_TRUE(test::wait_for([&] { return gone("pid"); }));
}

}  // namespace
}  // namespace quillo::desktop::updates
