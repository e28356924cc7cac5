#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/peer_check.h"
#include "test/support/sandbox.h"

extern char** environ;

namespace quillo::platform {
namespace {

namespace fs = std::filesystem;

TEST(SpawnDetached, AMissingProgramFailsWithTheSystemText) {
    const std::vector<std::string> args = {"/nonexistent/quillo-desktop", "--background"};
    auto started = spawn_detached(args[0], args);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, ENOENT);
    EXPECT_EQ(to_string(started.error()), std::string(std::strerror(ENOENT)) + " (os error 2)");
}

// The started program sits in a session of its own with nothing of ours: standard streams on
// /dev/null, no inherited descriptor (even one opened without O_CLOEXEC), default signal
// handling; and it is nobody's zombie of ours.
TEST(SpawnDetached, StartsTheProgramAloneInItsOwnSession) {
    test::Sandbox box;
    const fs::path report = box / "report";
    const fs::path marker = box.write_file("leak-marker", "");
    const int leaked = ::open(marker.c_str(), O_RDONLY);  // deliberately inheritable
    ASSERT_GE(leaked, 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);

    const std::string script =
        "cut -d' ' -f6 /proc/self/stat > \"$1.sid\"; "
        "grep SigIgn /proc/self/status > \"$1.sig\"; "
        "ls -l /proc/self/fd > \"$1.tmp\"; mv \"$1.tmp\" \"$1.fds\"";
    const std::vector<std::string> args = {"/bin/sh", "-c", script, "sh", report.string()};
    auto started = spawn_detached(args[0], args);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(leaked);
    ASSERT_TRUE(started) << to_string(started.error());

    // The middle process is already reaped, and the program is not our child.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    ASSERT_TRUE(test::wait_for([&] { return fs::exists(box / "report.fds"); }));
    const std::string fds = box.read_file("report.fds");
    EXPECT_EQ(fds.find("leak-marker"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("pipe:"), std::string::npos) << fds;
    EXPECT_NE(fds.find(" 0 -> /dev/null"), std::string::npos) << fds;
    EXPECT_NE(fds.find(" 2 -> /dev/null"), std::string::npos) << fds;
    EXPECT_NE(std::stol(box.read_file("report.sid")), static_cast<long>(::getsid(0)));
    EXPECT_EQ(box.read_file("report.sig"), "SigIgn:\t0000000000000000\n");
}

class ProgramCheck : public ::testing::Test {
  protected:
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy of sleep under the sandbox, running.
    fs::path start_copy() {
        const fs::path copy = box_ / "sleeper";
        fs::copy_file("/bin/sleep", copy);
        const std::string arg0 = copy.string();
        char* argv[] = {const_cast<char*>(arg0.c_str()), const_cast<char*>("60"), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ), 0);
        // Until the exec has happened /proc shows the test program.
        EXPECT_TRUE(test::wait_for([&] {
            auto image = process_image_path(pid_);
            return image && *image == copy;
        }));
        return copy;
    }
    test::Sandbox box_;
    pid_t pid_ = -1;
};

TEST_F(ProgramCheck, MatchesTheProgramFileExactly) {
    const fs::path copy = start_copy();
    std::string upper = copy.string();
    upper.back() = 'R';
    const std::vector<fs::path> other = {"/bin/sleep", upper, copy.string() + "/"};
    const std::vector<fs::path> listed = {"/bin/sleep", copy};

    EXPECT_TRUE(runs_allowed_program(pid_, listed));
    EXPECT_FALSE(runs_allowed_program(pid_, other));
    EXPECT_FALSE(runs_allowed_program(pid_, {}));
    EXPECT_TRUE(is_trusted_peer({pid_, ::getuid(), ::getgid()}, listed));
    EXPECT_FALSE(is_trusted_peer({pid_, ::getuid() + 1, ::getgid()}, listed));

    // Deleted (or replaced) after its start, it is no longer the program we allow.
    fs::remove(copy);
    auto image = process_image_path(pid_);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->string(), copy.string() + " (deleted)");
    EXPECT_FALSE(runs_allowed_program(pid_, listed));

    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    EXPECT_FALSE(runs_allowed_program(pid_, listed));
    pid_ = -1;
}

TEST(ProcessImagePath, NamesTheRunningProgram) {
    auto own = current_program_path();
    ASSERT_TRUE(own) << to_string(own.error());
    EXPECT_EQ(*own, fs::canonical("/proc/self/exe"));
    EXPECT_TRUE(own->is_absolute());
}

}  // namespace
}  // namespace quillo::platform
