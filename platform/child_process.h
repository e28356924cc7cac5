#pragma once
// Programs run as our own children, whose output we read and whose end we wait for (the video
// tools, the new program of an update), as opposed to the detached starts of process.h.
//
// A child gets an argument vector only (never a shell), standard input on /dev/null, its
// standard output and error on two pipes of ours (or our own three standard streams, when the
// command keeps them), the one descriptor the command hands it as its 3 and no other
// descriptor of ours, the default signal handling, and our environment with the command's
// variables set on top. It leads a process group of its own, so that ending it also ends
// everything it started (a tool and the converter it runs): kill_tree sends SIGKILL to the
// whole group. A ChildProcess is always reaped: by wait, by kill_tree, or by its destructor,
// which ends the tree first when it was not waited for; only release lets a child go.
//
// ENDING WITH US. A child whose command says ends_with_us must not outlive this program
// however it ends, a crash or kill -9 included: a tool left behind would go on writing into
// the user's folder, and a new start would run a second one beside it. The death signal of
// prctl is no answer: it reaches only the child, not what the child started, and it fires when
// the thread that started the child ends, not the program. So such a child gets a guard, a
// small process of ours in the child's group that holds the reading end of a pipe whose
// writing end only this program keeps open (it closes only when the program is gone, whatever
// its threads do): at that end the guard ends the whole group. The guard leaves when the child
// has ended; wait and kill_tree then end the group, leftovers included, and reap the guard.
//
// THREADS. One thread uses a ChildProcess at a time; the waits wake at once when their stop
// token is cancelled or, on a fake clock, when the clock passes their deadline.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd_wait.h"
#include "platform/io_error.h"
#include "platform/unique_fd.h"

namespace quillo::platform {

struct ChildCommand {
    std::filesystem::path program;
    // The whole argument vector, argv[0] first.
    std::vector<std::string> args;
    // Set in the child's environment on top of ours (replacing a variable of the same name).
    std::vector<std::pair<std::string, std::string>> environment;
    // Where the child runs; empty: our own working folder. One that cannot be entered fails
    // the start, rather than running the program somewhere else.
    std::filesystem::path working_folder = {};
    // Our standard input, output and error instead of /dev/null and the two pipes, which then
    // do not exist (neither stream is open).
    bool keep_standard_streams = false;
    // Given to the child as its descriptor 3 (ours stays open); -1: none.
    int handed_descriptor = -1;
    // The child and its group end when this program ends, however it ends (see above).
    bool ends_with_us = false;
};

enum class ChildStream : std::uint8_t { Output, Error };

struct ChildExit {
    int code = 0;    // the exit status, or 128 + the signal when a signal ended the child
    int signal = 0;  // the signal that ended it, 0 after a normal exit
    friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

class ChildProcess {
  public:
    // Receives the child's bytes as they arrive, never empty.
    using OutputHandler = std::function<void(ChildStream, std::string_view)>;

    enum class ReadUntil : std::uint8_t {
        OutputClosed,  // standard output reached its end
        AllClosed,     // both streams reached their end
    };

    // Fails with the errno of the start (ENOENT when there is no such program, EACCES ...).
    [[nodiscard]] static IoResult<ChildProcess> start(const ChildCommand& command);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool is_open(ChildStream stream) const;

    // Reads both streams while either is open, handing every piece to `on_output`, until
    // `until` holds. Both are read even when only one is waited for, so the child never
    // blocks on a full pipe. Fails with Interrupted ("cancelled") on stop and TimedOut ("timed
    // out") at the deadline; what arrived before is handed on, and the rest stays readable.
    [[nodiscard]] IoResult<void> read_output(const OutputHandler& on_output, ReadUntil until,
                                             const IoWait& wait = {});

    // Waits for the child's end and reaps it; the same errors as read_output, after which the
    // child is still running. Later calls answer the same exit.
    [[nodiscard]] IoResult<ChildExit> wait(const IoWait& wait = {});

    // Ends the child and every process of its group at once (SIGKILL), then reaps the child.
    // Nothing when it was already reaped.
    void kill_tree();

    // Lets the child run on by itself: from here on nothing here ends, waits for or reaps it,
    // and its streams are closed. It is still our child, so for one that outlives us: should
    // it end first, it stays a zombie until we do. A guard, if any, is let go with it.
    void release();

  private:
    ChildProcess() = default;
    void reap_blocking();
    [[nodiscard]] IoResult<void> start_guard();
    // After the child is reaped: the group's leftovers and the guard end, and the guard is
    // reaped. Its unreaped guard keeps the group's id from being handed to anyone else.
    void end_guard();

    pid_t pid_ = -1;
    // The guard of an ends_with_us child, unreaped; -1 without one.
    pid_t guard_ = -1;
    UniqueFd output_;
    UniqueFd error_;
    // Readable once the child has ended; lets the wait share the poll with stop and deadline.
    UniqueFd exit_fd_;
    bool reaped_ = false;
    ChildExit exit_{};
};

}  // namespace quillo::platform
