/*
 * Starts the installed program as a child with the write end of a close-on-exec pipe handed on as
 * descriptor 3, then waits on the read end for the one ready byte within a budget. The new
 * program's side takes that descriptor from the environment and writes the byte. The running copy
 * drops its own write end right after the start, so the read end reaches end-of-file once the
 * child ends or closes it, and that tells a failed start from a report. Only after the byte
 * arrives is the child released from the ChildProcess handle.
 */
#include "desktop/updates/restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/os_error.h"
#include "platform/child_process.h"
#include "platform/fd_wait.h"

namespace quillo::desktop::updates {

namespace {

// The child finds the write end under this number, which its environment names as text ("3").
constexpr int report_descriptor = 3;
// How long a new program that closed its report may take to be seen ending.
constexpr auto end_grace = std::chrono::seconds(2);

// A signal is reported in preference to the status; a child that exits with 1 gives "the new
// program ended with status 1 during its start".
std::string ended_text(const platform::ChildExit& exit) {
    if (exit.signal != 0) {
        return "the new program was ended by signal " + std::to_string(exit.signal) +
               " during its start";
    }
    return "the new program ended with status " + std::to_string(exit.code) +
           " during its start";
}

}  // namespace

std::expected<void, std::string> start_successor(const std::filesystem::path& program,
                                                 std::span<const std::string> arguments,
                                                 std::chrono::milliseconds budget,
                                                 std::stop_token stop, const base::Clock& clock) {
    int fds[2];
    // Close-on-exec keeps both ends out of every other child; the write end reaches the new
    // program only as its handed descriptor.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected("the new program could not be started: " +
                               base::os_error_text(errno));
    }
    platform::UniqueFd read_end(fds[0]);
    platform::UniqueFd write_end(fds[1]);
    platform::ChildCommand command{
        .program = program,
        .args = {program.string()},
        .environment = {{std::string(successor_fd_variable), std::to_string(report_descriptor)}},
        .keep_standard_streams = true,
        .handed_descriptor = write_end.get()};
    command.args.insert(command.args.end(), arguments.begin(), arguments.end());
    // Until it has reported, ended with its whole group and reaped when this returns.
    auto started = platform::ChildProcess::start(command);
    if (!started) {
        return std::unexpected("the new program could not be started: " +
                               platform::to_string(started.error()));
    }
    // Only the new program holds the write end now: its end closes the pipe.
    write_end.reset();

    const platform::IoWait wait{
        .stop = stop, .clock = &clock, .deadline = clock.steady_now() + budget};
    // Any wait failure other than the deadline passing is reported as a stop.
    if (auto readable = platform::wait_fd(read_end.get(), POLLIN, wait); !readable) {
        if (readable.error().kind == platform::IoErrorKind::TimedOut) {
            // The count truncates: a budget of 60000 ms reads "60 seconds", one of 1500 ms reads
            // "1 second".
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget).count();
            return std::unexpected("the new program did not finish its start within " +
                                   std::to_string(seconds) + (seconds == 1 ? " second" : " seconds"));
        }
        return std::unexpected(std::string("the update was stopped while the new program started"));
    }
    char byte = 0;
    ssize_t n = 0;
    // Retries only on EINTR; n is 0 at end-of-file (the child closed the pipe or ended) or -1 on
    // another error, and neither counts as a report.
    while ((n = ::read(read_end.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    // Only the exact byte counts as ready; release() lets the child run on by itself rather than
    // being ended and reaped here.
    if (n == 1 && byte == successor_ready_byte) {
        started->release();
        return {};
    }
    // Not cut short by a stop: the text then still says how the new program ended.
    const platform::IoWait grace{
        .stop = {}, .clock = &clock, .deadline = clock.steady_now() + end_grace};
    // When even the grace wait fails, the generic text below is all that is left to say.
    if (auto ended = started->wait(grace)) {
        return std::unexpected(ended_text(*ended));
    }
    return std::unexpected(std::string("the new program closed its report without starting"));
}

std::optional<SuccessorReport> SuccessorReport::take_from_environment() {
    const std::string name(successor_fd_variable);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    const std::string_view text(value);
    int fd = -1;
    // The variable is removed before the value is checked, so even a bad value is not inherited by
    // what this program starts.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    ::unsetenv(name.c_str());
    // The whole text must be a decimal number above 2, so no standard stream is taken; F_SETFD
    // fails on a descriptor that is not open, which turns a stale number into none.
    if (error != std::errc() || end != text.data() + text.size() || fd <= 2 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return std::nullopt;
    }
    return SuccessorReport(platform::UniqueFd(fd));
}

void SuccessorReport::ready() {
    if (fd_) {
        // Nothing to do when it fails: the waiting copy then finds the pipe closed.
        [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &successor_ready_byte, 1);
        // Closing leaves fd_ empty, so a second call writes nothing.
        fd_.reset();
    }
}

}  // namespace quillo::desktop::updates
