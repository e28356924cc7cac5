#include "desktop/updates/restart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop/updates/tests/minisign_tool.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::updates {
namespace {

// Waits for the child at most `budget`; kills it when it overstays.
int wait_child(pid_t pid, std::chrono::seconds budget) {
    const auto end = std::chrono::steady_clock::now() + budget;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Restart, StartsTheProgramInOurPlaceWithOurArgumentsAndNoneOfOurFiles) {
    test::Sandbox sandbox;
    const auto report = sandbox / "report";
    const auto script = sandbox.write_file(
        "quillo-desktop",
        "#!/bin/sh\n"
        "{ echo \"$0\"; for a in \"$@\"; do echo \"[$a]\"; done;\n"
        "  if [ -e /proc/$$/fd/42 ]; then echo inherited; else echo clean; fi; } > " +
            report.string() + "\n");
    std::filesystem::permissions(script, std::filesystem::perms(0755));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A descriptor without close-on-exec, as a lock file or socket might be.
        ::dup2(::open("/dev/null", O_RDONLY), 42);
        const std::vector<std::string> args{"--background", "two words"};
        (void)restart_program(script, args);
        ::_exit(99);
    }
    ASSERT_EQ(wait_child(child, std::chrono::seconds(10)), 0);
    EXPECT_EQ(testing::read_text(report),
              script.string() + "\n[--background]\n[two words]\nclean\n");
}

TEST(Restart, ReportsAProgramThatCannotStart) {
    test::Sandbox sandbox;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string error = restart_program(sandbox / "missing", {});
        ::_exit(error.find("No such file or directory") != std::string::npos ? 0 : 1);
    }
    EXPECT_EQ(wait_child(child, std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace quillo::desktop::updates
