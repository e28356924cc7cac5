/*
 * Starts programs detached through a double fork, and reads facts about processes from /proc and
 * the passwd database. spawn_detached forks a middle process that starts a new session, forks the
 * program and exits. The caller reaps only the middle process. It then learns any failure of
 * setsid, fork or the exec through a close-on-exec pipe, which reaches end of file with no data
 * once the program has started.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/child_exec.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace quillo::platform {

using detail::above_standard;

std::vector<char*> exec_vector(std::span<const std::string> texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& text : texts) {
        out.push_back(const_cast<char*>(text.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

IoResult<void> spawn_detached(const std::filesystem::path& program,
                              std::span<const std::string> args) {
    std::vector<char*> argv = exec_vector(args);

    // /dev/null is opened before forking, so the children need not open anything to fill standard
    // input, output and error.
    UniqueFd null_fd = above_standard(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (!null_fd) {
        return std::unexpected(last_io_error());
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(last_io_error());
    }
    UniqueFd report_read(fds[0]);
    // Both pipe ends are owned from here on, so every early return closes them.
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
                detail::exec_child(program.c_str(), argv.data(), environ, null_fd.get(),
                                   null_fd.get(), null_fd.get(), report_write.get());
            }
            if (program_pid < 0) {
                err = errno;
            }
        }
        // The middle process always exits with 0, so the pipe is its only way to report the errno
        // of setsid or fork.
        if (err != 0) {
            [[maybe_unused]] const ssize_t n = ::write(report_write.get(), &err, sizeof err);
        }
        ::_exit(0);
    }
    // The caller's own write end must be closed, or reading the report would never see end of
    // file.
    report_write.reset();
    int status = 0;
    // Reaping the middle process leaves no zombie; the program itself is not our child and is
    // never waited for.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The write end closes at the exec (close-on-exec) or after the errno was written.
    if (int err = 0; detail::read_exec_report(report_read.get(), err)) {
        return std::unexpected(io_error_from_errno(err));
    }
    return {};
}

IoResult<std::filesystem::path> process_image_path(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(256, '\0');
    for (;;) {
        // readlink neither adds a terminating zero nor reports cutting a result short, so a result
        // that fills the buffer may be cut and is retried with double the room: 256, 512, and so
        // on until it fits.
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
    // sysconf gives -1 when there is no fixed limit; 1024 bytes are tried then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small for the entry; it is doubled and the lookup
        // repeated.
        if (err == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0) {
            return std::unexpected(io_error_from_errno(err));
        }
        // A zero result with no entry found means the real user id has no passwd entry.
        if (found == nullptr) {
            return std::unexpected(
                io_error(IoErrorKind::NotFound, "no passwd entry for this user"));
        }
        return std::string(entry.pw_name);
    }
}

}  // namespace quillo::platform
