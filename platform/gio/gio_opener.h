#pragma once
// The desktop's own opener on a freedesktop session, through GIO: a path is opened by its file
// URI with the default program that the user's MIME associations name (mimeapps.list and the
// installed .desktop handlers), and a file is shown in its folder by the file manager's
// org.freedesktop.FileManager1.ShowItems call on the session bus. Where no session bus or no
// file manager answers, showing a file opens its folder instead.
//
// Needs neither GTK nor a display: GIO reads the associations from the XDG folders of the
// environment (which it reads once per process) and starts the handler itself, with an argument
// vector and never a shell. The handler gets the path or URI that GIO makes from the path's
// bytes, always absolute, so it can never be taken for an option.
//
// Showing a file waits at most reveal_timeout for the file manager and then at most
// launch_timeout for its folder to open, so no call takes longer than the two together. That
// holds with GVfs loaded too, whose own bus calls under GIO's have no deadline: a call's GIO
// work runs on a thread of the opener's own, which the call leaves behind at its deadline or its
// stop (at most 16 such threads; calls beyond wait for one within their deadlines).

#include <chrono>
#include <memory>

#include "platform/opener.h"

namespace quillo::platform {

// Every call ends within its deadlines, whatever the desktop does, and at once when its stop
// is requested.
struct GioOpenerOptions {
    // How long the session bus and the file manager together may take to answer a request to
    // show a file (it may have to be started first) before the folder is opened instead.
    std::chrono::milliseconds reveal_timeout{10'000};
    // How long the desktop may take to start the default program of a file or folder (a
    // program started through the session bus is waited for up to this).
    std::chrono::milliseconds launch_timeout{10'000};
};

[[nodiscard]] std::shared_ptr<Opener> gio_opener(GioOpenerOptions options = {});

}  // namespace quillo::platform
