#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "test/support/sandbox.h"

namespace quillo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildCommand shell(std::string script, std::vector<std::string> extra = {}) {
    ChildCommand command{"/bin/sh", {"/bin/sh", "-c", std::move(script), "sh"}, {}};
    for (auto& arg : extra) {
        command.args.push_back(std::move(arg));
    }
    return command;
}

struct Captured {
    std::string out;
    std::string err;
    ChildProcess::OutputHandler handler() {
        return [this](ChildStream stream, std::string_view bytes) {
            (stream == ChildStream::Output ? out : err).append(bytes);
        };
    }
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gone, or a zombie that only waits for its new parent to collect it.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return true;
    }
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Both streams are read apart and whole, the exit code comes back, the environment is ours
// with the command's variable on top, standard input is empty and nothing else of ours is
// open in the child, which leads a process group of its own.
TEST(ChildProcess, RunsWithPipesOwnGroupAndEnvironment) {
    test::Sandbox box;
    ::setenv("QUILLO_CHILD_KEPT", "kept", 1);
    ::setenv("QUILLO_CHILD_SET", "ours", 1);
    const int leaked = ::open(box.write_file("leak", "").c_str(), O_RDONLY);  // inheritable
    ASSERT_GE(leaked, 0);
    ChildCommand command = shell(
        "echo \"$QUILLO_CHILD_KEPT $QUILLO_CHILD_SET\"; cat; echo in-empty; "
        "ls /proc/self/fd | sort -n | tr '\\n' ' ' >&2; "
        "echo \"pgid $(cut -d' ' -f5 /proc/self/stat) pid $$\"; exit 3");
    command.environment = {{"QUILLO_CHILD_SET", "utf-8"}};
    auto child = ChildProcess::start(command);
    ::close(leaked);
    ::unsetenv("QUILLO_CHILD_KEPT");
    ::unsetenv("QUILLO_CHILD_SET");
    ASSERT_TRUE(child) << to_string(child.error());

    Captured seen;
    ASSERT_TRUE(child->read_output(seen.handler(), ChildProcess::ReadUntil::AllClosed));
    EXPECT_FALSE(child->is_open(ChildStream::Output));
    EXPECT_FALSE(child->is_open(ChildStream::Error));
    auto ended = child->wait();
    ASSERT_TRUE(ended) << to_string(ended.error());
    EXPECT_EQ(*ended, (ChildExit{3, 0}));
    EXPECT_EQ(child->wait(), (ChildExit{3, 0}));  // asked again: the same answer

    const std::string pid = std::to_string(child->pid());
    EXPECT_EQ(seen.out, "kept utf-8\nin-empty\npgid " + pid + " pid " + pid + "\n");
    // 0..2 and the one ls itself opens to list them.
    EXPECT_EQ(seen.err, "0 1 2 3 ");
}

// Everything written to `fd` until its end, waiting at most 10 s for each piece.
std::string read_to_end(int fd) {
    std::string text;
    char buffer[256];
    for (;;) {
        const IoWait wait{.stop = {},
                          .clock = &base::system_clock(),
                          .deadline = base::system_clock().steady_now() + 10s};
        if (!wait_fd(fd, POLLIN, wait)) {
            return text + "<no end>";
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// A child that keeps our standard streams gets no pipes of ours; a handed descriptor is its 3
// and no other descriptor of ours goes along (the pipe's end comes when the child closes its
// copy). Once released, the child is neither ended nor reaped here.
TEST(ChildProcess, KeepsOurStreamsTakesAHandedDescriptorAndCanBeLetGo) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    const int stray = ::open("/dev/null", O_RDONLY);  // inheritable
    ASSERT_GE(stray, 0);
    ASSERT_EQ(::dup2(stray, 42), 42);
    ChildCommand command = shell(
        "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
        "kept=clean; if [ -e /proc/$$/fd/42 ]; then kept=inherited; fi; "
        "printf '%s\\n%s\\n' \"$streams\" \"$kept\" >&3; exec 3>&-; exec sleep 1000");
    command.keep_standard_streams = true;
    command.handed_descriptor = write_end.get();
    pid_t pid = -1;
    {
        auto child = ChildProcess::start(command);
        ::close(42);
        ::close(stray);
        ASSERT_TRUE(child) << to_string(child.error());
        pid = child->pid();
        write_end.reset();
        EXPECT_FALSE(child->is_open(ChildStream::Output));
        EXPECT_FALSE(child->is_open(ChildStream::Error));

        std::string ours;
        for (const char* fd : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"}) {
            std::error_code error;
            const fs::path target = fs::read_symlink(fd, error);
            ours += error ? "" : target.string() + "\n";
        }
        EXPECT_EQ(read_to_end(read_end.get()), ours + "clean\n");
        child->release();
    }
    EXPECT_FALSE(process_ended(pid));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);  // still ours to reap
}

TEST(ChildProcess, AMissingProgramFailsWithTheSystemText) {
    auto child = ChildProcess::start({"/nonexistent/yt-dlp", {"/nonexistent/yt-dlp"}, {}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, ENOENT);
    EXPECT_EQ(to_string(child.error()), std::string(std::strerror(ENOENT)) + " (os error 2)");
}

// A child given a working folder runs there; one whose folder cannot be entered is not run
// anywhere else, and the start fails with the system's reason.
TEST(ChildProcess, RunsInItsWorkingFolderOrNotAtAll) {
    test::Sandbox box;
    fs::create_directories(box / "tools");
    ChildCommand command = shell("pwd; touch ran");
    command.working_folder = box / "tools";
    auto child = ChildProcess::start(command);
    ASSERT_TRUE(child) << to_string(child.error());
    Captured seen;
    ASSERT_TRUE(child->read_output(seen.handler(), ChildProcess::ReadUntil::AllClosed));
    EXPECT_EQ(child->wait(), (ChildExit{0, 0}));
    EXPECT_EQ(seen.out, (box / "tools").string() + "\n");

    command.working_folder = box / "missing";
    auto refused = ChildProcess::start(command);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ENOENT);
    EXPECT_FALSE(fs::exists(fs::current_path() / "ran"));
}

TEST(ChildProcess, ASignalEndIsReportedAsSuch) {
    auto child = ChildProcess::start(shell("kill -TERM $$"));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), (ChildExit{128 + SIGTERM, SIGTERM}));
}

// A child that writes much to standard error while we wait only for standard output must not
// block on the full error pipe: both are read.
TEST(ChildProcess, ReadingOneStreamDrainsTheOther) {
    auto child = ChildProcess::start(
        shell("head -c 1000000 /dev/zero >&2; echo done; exec 1>&-; sleep 0; exit 0"));
    ASSERT_TRUE(child);
    Captured seen;
    ASSERT_TRUE(child->read_output(seen.handler(), ChildProcess::ReadUntil::OutputClosed));
    EXPECT_EQ(seen.out, "done\n");
    ASSERT_TRUE(child->read_output(seen.handler(), ChildProcess::ReadUntil::AllClosed));
    EXPECT_EQ(seen.err.size(), 1000000u);
    EXPECT_EQ(child->wait(), (ChildExit{0, 0}));
}

// Cancelling a read wakes it at once; ending the tree ends the child and what it started,
// even though the grandchild still holds the pipes.
TEST(ChildProcess, CancelThenKillEndsTheWholeTree) {
    test::Sandbox box;
    const fs::path pid_file = box / "grandchild";
    auto child = ChildProcess::start(
        shell("sleep 1000 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; echo started; wait",
              {pid_file.string()}));
    ASSERT_TRUE(child);
    std::stop_source stop;
    Captured seen;
    std::jthread canceller([&] {
        if (test::wait_for([&] { return fs::exists(pid_file); })) {
            stop.request_stop();
        }
    });
    auto read = child->read_output(seen.handler(), ChildProcess::ReadUntil::AllClosed,
                                   IoWait{.stop = stop.get_token()});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, IoErrorKind::Interrupted);
    canceller.join();

    const pid_t grandchild = std::stoi(slurp(pid_file));
    EXPECT_FALSE(process_ended(grandchild));
    child->kill_tree();
    EXPECT_TRUE(process_ended(child->pid()) || ::kill(child->pid(), 0) != 0);
    EXPECT_TRUE(test::wait_for([&] { return process_ended(grandchild); }));
    EXPECT_EQ(child->wait(), (ChildExit{128 + SIGKILL, SIGKILL}));
}

// The deadline is read from the injected clock: a fake clock stepped past it ends the read
// and the wait, and the destructor then ends the child.
TEST(ChildProcess, DeadlinesFollowTheInjectedClock) {
    base::FakeClock clock;
    test::Sandbox box;
    const fs::path pid_file = box / "pid";
    pid_t pid = -1;
    {
        auto child = ChildProcess::start(shell("echo $$ > \"$1\"; exec sleep 1000", {pid_file}));
        ASSERT_TRUE(child);
        pid = child->pid();
        const IoWait wait{.stop = {}, .clock = &clock, .deadline = clock.steady_now() + 90s};
        std::jthread stepper([&] {
            for (int step = 0; step < 2; ++step) {
                if (!test::wait_for([&] { return clock.sleepers() > 0; })) {
                    return;
                }
                clock.advance(45s);
            }
        });
        Captured seen;
        auto read = child->read_output(seen.handler(), ChildProcess::ReadUntil::AllClosed, wait);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, IoErrorKind::TimedOut);
        stepper.join();
        auto ended = child->wait(wait);
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().kind, IoErrorKind::TimedOut);
        EXPECT_FALSE(process_ended(pid));
    }
    EXPECT_TRUE(process_ended(pid) || ::kill(pid, 0) != 0);
}

// A child that must end with us, and the process it started, end when this program is killed
// with SIGKILL, which lets nothing of ours run. The program here is a copy of the test made by
// fork, which starts the child and waits to be killed.
TEST(ChildProcess, AChildThatEndsWithUsEndsWhenWeAreKilled) {
    test::Sandbox box;
    const fs::path child_pid = box / "child";
    const fs::path grandchild_pid = box / "grandchild";
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ChildCommand command = shell(
            "sleep 1000 & echo $! > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"; "
            "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait",
            {child_pid.string(), grandchild_pid.string()});
        command.ends_with_us = true;
        auto child = ChildProcess::start(command);
        if (child) {
            child->release();  // nothing of ours ends it: only its guard can
        }
        for (;;) {
            ::pause();
        }
    }
    const bool started = test::wait_for([&] { return fs::exists(child_pid); });
    ::kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(started);
    const pid_t child = std::stoi(slurp(child_pid));
    const pid_t grandchild = std::stoi(slurp(grandchild_pid));
    EXPECT_TRUE(test::wait_for([&] { return process_ended(child); }));
    EXPECT_TRUE(test::wait_for([&] { return process_ended(grandchild); }));
}

// The guard leaves with the child: after a normal end, and after kill_tree, no process of
// ours is left, and the exit is the child's own.
TEST(ChildProcess, AGuardedChildLeavesNothingBehind) {
    for (const bool killed : {false, true}) {
        ChildCommand command = shell(killed ? "exec sleep 1000" : "echo out; exit 4");
        command.ends_with_us = true;
        auto child = ChildProcess::start(command);
        ASSERT_TRUE(child);
        if (killed) {
            child->kill_tree();
            EXPECT_EQ(child->wait(), (ChildExit{128 + SIGKILL, SIGKILL}));
        } else {
            Captured seen;
            ASSERT_TRUE(child->read_output(seen.handler(), ChildProcess::ReadUntil::AllClosed));
            EXPECT_EQ(seen.out, "out\n");
            EXPECT_EQ(child->wait(), (ChildExit{4, 0}));
        }
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << killed;
        EXPECT_EQ(errno, ECHILD) << killed;
    }
}

}  // namespace
}  // namespace quillo::platform
