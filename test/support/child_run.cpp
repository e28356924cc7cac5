/*
 * Forks a child to run a test body and carries its answer back through a pipe. The child writes
 * its text and exits with status 0, or with 77 through skip_child. The parent reads until end of
 * file, reaps the child and turns its exit into a ChildRun or a test failure. answer_fd is set
 * only in the child. enter_private_mounts moves that child into new user and mount namespaces.
 */
#include "test/support/child_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillo::test {

namespace {

// Which end of the pipe the child of run_in_child writes to; -1 in the test process.
int answer_fd = -1;
constexpr int skipped_status = 77;

// _exit skips atexit handlers and stream flushes, so the child never runs the test process's
// cleanup on its copied state. A failed write exits with 1, which the parent reports as a failure.
[[noreturn]] void answer(std::string_view text, int status) {
    while (!text.empty()) {
        const ssize_t n = ::write(answer_fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::_exit(1);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(status);
}

bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

}  // namespace

ChildRun run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the child";
        return {};
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ADD_FAILURE() << "could not fork";
        return {};
    }
    if (child == 0) {
        ::close(fds[0]);
        answer_fd = fds[1];
        answer(body(), 0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means every writer has closed, which happens when the child exits; a read error
        // also ends the loop, keeping whatever text has arrived.
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // The pipe is read in full before the wait, so a child with more text than the pipe holds
    // never blocks on write while the parent waits.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the child ended by signal " << WTERMSIG(status);
        return {};
    }
    if (WEXITSTATUS(status) == skipped_status) {
        return {true, text};
    }
    if (WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the child exited with " << WEXITSTATUS(status) << ": " << text;
        return {};
    }
    return {false, text};
}

void skip_child(std::string_view why) {
    answer(why, skipped_status);
}

bool enter_private_mounts() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return false;
    }
    // setgroups must be denied before an unprivileged process may write gid_map. Each map maps
    // only the caller's own id to itself.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        return false;
    }
    // Making every mount private, recursively, stops later mounts in this namespace from
    // propagating back to the parent's.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace quillo::test
