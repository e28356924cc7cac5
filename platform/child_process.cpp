#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/child_exec.h"
#include "platform/process.h"

extern char** environ;

namespace quillo::platform {

using detail::above_standard;

namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

IoResult<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(last_io_error());
    }
    Pipe pipe{above_standard(UniqueFd(fds[0])), above_standard(UniqueFd(fds[1]))};
    if (!pipe.read || !pipe.write) {
        return std::unexpected(last_io_error());
    }
    return pipe;
}

// Ours, minus the names the command sets, then the command's; built before the fork, since
// the child may not allocate.
std::vector<std::string> child_environment(const ChildCommand& command) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [set_name, value] : command.environment) {
            replaced = replaced || name == set_name;
        }
        if (!replaced) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : command.environment) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The writing end stays open for the program's whole life, on purpose never closed: only
// the program's end closes it, which the guards of ends_with_us children watch for. A copy of
// the program made by fork that goes on as a program of its own (rather than running another
// one) gets a pipe of its own: the one it inherited lives on in the original.
int lifeline_reading_end() {
    static std::mutex mutex;
    static pid_t owner = -1;
    static int reading = -1;
    std::lock_guard lock(mutex);
    if (owner != ::getpid()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return -1;
        }
        reading = above_standard(UniqueFd(fds[0])).release();
        (void)above_standard(UniqueFd(fds[1])).release();
        owner = ::getpid();
    }
    return reading;
}

void reap(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

ChildExit exit_from_status(int status) {
    if (WIFSIGNALED(status)) {
        return {128 + WTERMSIG(status), WTERMSIG(status)};
    }
    return {WEXITSTATUS(status), 0};
}

}  // namespace

IoResult<ChildProcess> ChildProcess::start(const ChildCommand& command) {
    std::vector<std::string> env = child_environment(command);
    std::vector<char*> argv = exec_vector(command.args);
    std::vector<char*> envp = exec_vector(env);

    UniqueFd null_fd;
    Pipe output;
    Pipe error;
    if (!command.keep_standard_streams) {
        null_fd = above_standard(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
        if (!null_fd) {
            return std::unexpected(last_io_error());
        }
        auto out = make_pipe();
        if (!out) {
            return std::unexpected(out.error());
        }
        auto err = make_pipe();
        if (!err) {
            return std::unexpected(err.error());
        }
        output = std::move(*out);
        error = std::move(*err);
    }
    // Above 3, so that placing it there in the child never meets itself.
    UniqueFd handed;
    if (command.handed_descriptor >= 0) {
        handed = UniqueFd(::fcntl(command.handed_descriptor, F_DUPFD_CLOEXEC, 4));
        if (!handed) {
            return std::unexpected(last_io_error());
        }
    }
    auto report = make_pipe();
    if (!report) {
        return std::unexpected(report.error());
    }
    const bool keep = command.keep_standard_streams;

    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::unexpected(last_io_error());
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        detail::exec_child(command.program.c_str(), argv.data(), envp.data(),
                           keep ? 0 : null_fd.get(), keep ? 1 : output.write.get(),
                           keep ? 2 : error.write.get(), report->write.get(),
                           command.working_folder.empty() ? nullptr
                                                          : command.working_folder.c_str(),
                           handed.get());
    }
    // Set from both sides, so the group exists before either of us goes on; the parent's call
    // fails harmlessly once the child has already exec'd.
    ::setpgid(pid, pid);

    ChildProcess child;
    child.pid_ = pid;
    report->write.reset();
    output.write.reset();
    error.write.reset();
    handed.reset();
    if (int err = 0; detail::read_exec_report(report->read.get(), err)) {
        child.reap_blocking();
        return std::unexpected(io_error_from_errno(err));
    }
    child.exit_fd_ = above_standard(UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
    if (!child.exit_fd_) {
        const IoError failed = last_io_error();
        child.kill_tree();
        return std::unexpected(failed);
    }
    if (command.ends_with_us) {
        if (auto guarded = child.start_guard(); !guarded) {
            child.kill_tree();
            return std::unexpected(guarded.error());
        }
    }
    for (const UniqueFd* fd : {&output.read, &error.read}) {
        if (*fd) {
            ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
        }
    }
    child.output_ = std::move(output.read);
    child.error_ = std::move(error.read);
    return child;
}

IoResult<void> ChildProcess::start_guard() {
    const int lifeline = lifeline_reading_end();
    if (lifeline < 0) {
        return std::unexpected(last_io_error());
    }
    const pid_t guard = ::fork();
    if (guard < 0) {
        return std::unexpected(last_io_error());
    }
    if (guard == 0) {
        ::setpgid(0, pid_);
        detail::guard_child(pid_, exit_fd_.get(), lifeline);
    }
    // From both sides, as for the child: the guard is in the group before anything here can
    // end it.
    ::setpgid(guard, pid_);
    guard_ = guard;
    return {};
}

void ChildProcess::end_guard() {
    if (guard_ <= 0) {
        return;
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    reap(guard_, status);
    guard_ = -1;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      guard_(std::exchange(other.guard_, -1)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      exit_fd_(std::move(other.exit_fd_)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_(other.exit_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_tree();
        pid_ = std::exchange(other.pid_, -1);
        guard_ = std::exchange(other.guard_, -1);
        output_ = std::move(other.output_);
        error_ = std::move(other.error_);
        exit_fd_ = std::move(other.exit_fd_);
        reaped_ = std::exchange(other.reaped_, true);
        exit_ = other.exit_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { kill_tree(); }

bool ChildProcess::is_open(ChildStream stream) const {
    return static_cast<bool>(stream == ChildStream::Output ? output_ : error_);
}

IoResult<void> ChildProcess::read_output(const OutputHandler& on_output, ReadUntil until,
                                         const IoWait& wait) {
    auto done = [&] {
        return until == ReadUntil::OutputClosed ? !output_ : !output_ && !error_;
    };
    std::array<char, 65536> buffer;
    while (!done()) {
        std::array<pollfd, 2> fds{};
        std::array<UniqueFd*, 2> owners{};
        std::array<ChildStream, 2> kinds{};
        std::size_t count = 0;
        for (auto [fd, kind] : {std::pair{&output_, ChildStream::Output},
                                std::pair{&error_, ChildStream::Error}}) {
            if (*fd) {
                fds[count] = {fd->get(), POLLIN, 0};
                owners[count] = fd;
                kinds[count] = kind;
                ++count;
            }
        }
        if (auto ready = wait_fds(std::span(fds.data(), count), wait); !ready) {
            return std::unexpected(ready.error());
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(owners[i]->get(), buffer.data(), buffer.size());
            if (n > 0) {
                on_output(kinds[i], std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The end, or a pipe that cannot be read any more: closing our end makes the
                // child's next write fail instead of block.
                owners[i]->reset();
            }
        }
    }
    return {};
}

IoResult<ChildExit> ChildProcess::wait(const IoWait& wait) {
    if (reaped_) {
        return exit_;
    }
    pollfd fds[1] = {{exit_fd_.get(), POLLIN, 0}};
    if (auto ended = wait_fds(fds, wait); !ended) {
        return std::unexpected(ended.error());
    }
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &status, 0);
        if (got == pid_) {
            break;
        }
        if (got < 0 && errno != EINTR) {
            return std::unexpected(last_io_error());
        }
    }
    reaped_ = true;
    exit_fd_.reset();
    exit_ = exit_from_status(status);
    end_guard();
    return exit_;
}

void ChildProcess::kill_tree() {
    if (reaped_ || pid_ <= 0) {
        return;
    }
    // The unreaped child keeps its id, so the group cannot have been handed to anyone else.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap_blocking();
}

void ChildProcess::release() {
    pid_ = -1;
    guard_ = -1;
    reaped_ = true;
    output_.reset();
    error_.reset();
    exit_fd_.reset();
}

void ChildProcess::reap_blocking() {
    int status = 0;
    reap(pid_, status);
    reaped_ = true;
    exit_fd_.reset();
    exit_ = exit_from_status(status);
    end_guard();
}

}  // namespace quillo::platform
