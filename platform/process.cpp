#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

extern char** environ;

namespace quillo::platform {
namespace {

// What the grandchild does between the forks and exec; only async-signal-safe calls, since the
// parent may have other threads. Reports a failure's errno on `report` and exits.
[[noreturn]] void exec_detached(const char* program, char* const* argv, int null_fd, int report) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL and SIGSTOP
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int target = 0; target <= 2; ++target) {
        if (::dup2(null_fd, target) < 0) {
            break;
        }
    }
    // Descriptors that a library opened without O_CLOEXEC must not leak either.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program, argv, environ);
    const int err = errno;
    [[maybe_unused]] const ssize_t n = ::write(report, &err, sizeof err);
    ::_exit(127);
}

// A descriptor at 3 or above, so that dup2 onto 0..2 never meets itself.
UniqueFd above_standard(UniqueFd fd) {
    if (fd && fd.get() <= 2) {
        return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    }
    return fd;
}

}  // namespace

IoResult<void> spawn_detached(const std::filesystem::path& program,
                              std::span<const std::string> args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    UniqueFd null_fd = above_standard(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (!null_fd) {
        return std::unexpected(last_io_error());
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(last_io_error());
    }
    UniqueFd report_read(fds[0]);
    UniqueFd report_write(fds[1]);
    report_read = above_standard(std::move(report_read));
    report_write = above_standard(std::move(report_write));
    if (!report_read || !report_write) {
        return std::unexpected(last_io_error());
    }

    const pid_t middle = ::fork();
    if (middle < 0) {
        return std::unexpected(last_io_error());
    }
    if (middle == 0) {
        // The middle process leads the new session and leaves at once; its child, the
        // program, is then adopted by the system (or the nearest subreaper).
        int err = 0;
        if (::setsid() < 0) {
            err = errno;
        } else {
            const pid_t program_pid = ::fork();
            if (program_pid == 0) {
                exec_detached(program.c_str(), argv.data(), null_fd.get(), report_write.get());
            }
            if (program_pid < 0) {
                err = errno;
            }
        }
        if (err != 0) {
            [[maybe_unused]] const ssize_t n = ::write(report_write.get(), &err, sizeof err);
        }
        ::_exit(0);
    }
    report_write.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The write end closes at the exec (close-on-exec) or after the errno was written.
    int err = 0;
    std::size_t got = 0;
    while (got < sizeof err) {
        const ssize_t n =
            ::read(report_read.get(), reinterpret_cast<char*>(&err) + got, sizeof err - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    if (got == sizeof err) {
        return std::unexpected(io_error_from_errno(err));
    }
    return {};
}

IoResult<std::filesystem::path> process_image_path(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) {
            return std::unexpected(last_io_error());
        }
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(std::move(target));
        }
        target.resize(target.size() * 2);
    }
}

IoResult<std::filesystem::path> current_program_path() {
    return process_image_path(::getpid());
}

IoResult<std::string> current_user_name() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0) {
            return std::unexpected(io_error_from_errno(err));
        }
        if (found == nullptr) {
            return std::unexpected(
                io_error(IoErrorKind::NotFound, "no passwd entry for this user"));
        }
        return std::string(entry.pw_name);
    }
}

}  // namespace quillo::platform
