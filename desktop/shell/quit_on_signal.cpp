/*
 * Turns SIGTERM and SIGINT into one call of the quit function through a self-pipe: the handler
 * writes one byte, and a thread blocked on the pipe's read end calls quit. The pipe and the
 * counter are at file scope because a signal handler can reach no object.
 */
#include "desktop/shell/quit_on_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quillo::desktop::shell {

namespace {

int signal_pipe[2] = {-1, -1};
std::atomic<int> signals_seen{0};
static_assert(std::atomic<int>::is_always_lock_free, "used by a signal handler");

void on_signal(int number) {
    // fetch_add returns the count before this signal, so only the first signal writes the byte;
    // any later one restores the default action and raises again.
    if (signals_seen.fetch_add(1) > 0) {
        // Delivered once this handler returns, now with the default action: the process ends.
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    // write may change errno, and the interrupted code must find it unchanged.
    const int saved = errno;
    const char byte = 1;
    (void)::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

QuitOnSignal::QuitOnSignal(std::function<void()> quit) {
    // Without a pipe no handler is installed and both signals keep their default action.
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
        return;
    }
    thread_ = std::jthread([quit = std::move(quit)] {
        char byte = 0;
        // A read interrupted by a signal is retried; byte stays 0 on end of file or on another
        // error.
        while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (byte == 0) {
            return;  // the pipe was closed: the program is ending anyway
        }
        quit();
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

QuitOnSignal::~QuitOnSignal() {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    // Closing the write end makes the thread's read return 0, so it exits without calling quit;
    // the jthread member is joined after this body.
    if (signal_pipe[1] >= 0) {
        ::close(signal_pipe[1]);
    }
}

}  // namespace quillo::desktop::shell
