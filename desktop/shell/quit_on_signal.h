#pragma once
// SIGTERM and SIGINT end the program as the tray's Quit does (the running downloads stopped
// gracefully first). The handler only writes a byte, which a thread of this object turns into
// the quit. A second signal ends the process at once, as the signal does without a handler: a
// quit that takes long, or hangs, never leaves a user who asks again with a program that stays.
//
// THREADS. One object per process, made on the main thread before the program's other
// threads; `quit` runs on the object's own thread, once.

#include <functional>
#include <thread>

namespace quillo::desktop::shell {

class QuitOnSignal {
  public:
    explicit QuitOnSignal(std::function<void()> quit);
    // The signals' default handling again.
    ~QuitOnSignal();
    QuitOnSignal(const QuitOnSignal&) = delete;
    QuitOnSignal& operator=(const QuitOnSignal&) = delete;

  private:
    std::jthread thread_;
};

}  // namespace quillo::desktop::shell
