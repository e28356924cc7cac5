#include "platform/child_exec.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quillo::platform::detail {

void reset_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL and SIGSTOP
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void guard_child(pid_t tool, int tool_exit, int lifeline) {
    reset_signals();
    // As 0 and 1, and nothing else: above all not the lifeline's writing end, which would keep
    // the guard's own watch from ever ending.
    if (::dup2(lifeline, 0) < 0 || ::dup2(tool_exit, 1) < 0) {
        ::_exit(1);
    }
    ::syscall(SYS_close_range, 2U, ~0U, 0U);
    pollfd watched[2] = {{0, POLLIN, 0}, {1, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            continue;  // EINTR; nothing else can fail here
        }
        if (watched[1].revents != 0) {
            ::_exit(0);  // the tool has ended: the program itself reaps and cleans up
        }
        if (watched[0].revents != 0) {
            ::kill(-tool, SIGKILL);
            ::_exit(0);
        }
    }
}

void exec_child(const char* program, char* const* argv, char* const* envp, int in, int out,
                int err, int report, const char* folder, int handed) {
    reset_signals();
    const int sources[3] = {in, out, err};
    for (int target = 0; target <= 2; ++target) {
        if (sources[target] != target && ::dup2(sources[target], target) < 0) {
            break;
        }
    }
    int failure = 0;
    if (handed >= 0) {
        // The report must not be the descriptor that the handed one replaces.
        if (report == 3) {
            report = ::fcntl(report, F_DUPFD_CLOEXEC, 4);
        }
        // A copy, so the 3 has no close-on-exec.
        if (::dup2(handed, 3) < 0) {
            failure = errno;
        }
    }
    ::syscall(SYS_close_range, handed >= 0 ? 4U : 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (failure == 0 && (folder == nullptr || ::chdir(folder) == 0)) {
        ::execve(program, argv, envp);
    }
    if (failure == 0) {
        failure = errno;
    }
    [[maybe_unused]] const ssize_t n = ::write(report, &failure, sizeof failure);
    ::_exit(127);
}

UniqueFd above_standard(UniqueFd fd) {
    if (fd && fd.get() <= 2) {
        return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    }
    return fd;
}

bool read_exec_report(int report, int& err) {
    err = 0;
    std::size_t got = 0;
    while (got < sizeof err) {
        const ssize_t n = ::read(report, reinterpret_cast<char*>(&err) + got, sizeof err - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return got == sizeof err;
}

}  // namespace quillo::platform::detail
