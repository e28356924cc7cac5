// The window tests bring their own display. Started plainly, the program makes a private home
// (HOME and the XDG folders in a fresh temporary folder), starts itself again under xvfb-run
// there, and removes the home afterwards. Under Xvfb it starts openbox first, with a bottom
// margin that gives the screen a work area smaller than the screen, as a panel would.
//
// Listing the tests (what CTest's discovery does at build time) needs no display.

#include <gtest/gtest.h>
// After gtest: X11's macros (None, Bool, ...) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/logged_child.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* inner_marker = "QUILLO_GUI_TEST_HOME";

pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
    return quillo::test::start_logged(argv, {.log = log, .append = true}).value_or(-1);
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_outside(int argc, char** argv) {
    char pattern[] = "/tmp/quillo-gui-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path home = pattern;
    for (const char* sub : {"config", "data", "cache", "state", "runtime", "config/openbox"}) {
        fs::create_directories(home / sub);
    }
    fs::permissions(home / "runtime", fs::perms::owner_all);
    std::ofstream(home / "config/openbox/rc.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
           "  <margins><top>0</top><bottom>40</bottom><left>0</left><right>0</right></margins>\n"
           "</openbox_config>\n";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    setenv(inner_marker, home.c_str(), 1);
    // No session bus, accessibility bus or settings daemon to reach; say so rather than let
    // the libraries look for them.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");

    std::vector<std::string> command{"xvfb-run", "-a", "-s",
                                     "-screen 0 1920x1080x24 -nolisten tcp",
                                     fs::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) {
        command.emplace_back(argv[i]);
    }
    int status = 1;
    // xvfb-run picks a free display by looking; two runs starting at once may pick the same
    // one, and then one of them never starts its tests: it gets a second and third try.
    for (int attempt = 0; attempt < 3; ++attempt) {
        fs::remove(home / "started");
        const pid_t pid = spawn(command, {});
        if (pid < 0) {
            std::perror("xvfb-run");
            break;
        }
        status = wait_exit(pid);
        if (fs::exists(home / "started")) {
            break;
        }
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return status;
}

// openbox has taken the screen once the root window names a window-manager check window.
bool wait_for_window_manager(std::chrono::seconds budget) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const auto deadline = std::chrono::steady_clock::now() + budget;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long rest = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                               XA_WINDOW, &type, &format, &count, &rest, &data) == Success) {
            found = count == 1;
            XFree(data);
        }
        if (!found) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    XCloseDisplay(display);
    return found;
}

int run_inside(int argc, char** argv) {
    const fs::path home = std::getenv(inner_marker);
    std::ofstream(home / "started") << "1\n";
    const pid_t wm =
        spawn({"openbox", "--sm-disable", "--config-file",
               (home / "config/openbox/rc.xml").string()},
              home / "openbox.log");
    if (wm < 0 || !wait_for_window_manager(std::chrono::seconds(20))) {
        std::fprintf(stderr, "openbox did not start\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    kill(wm, SIGTERM);
    wait_exit(wm);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    }
    if (listing) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    return std::getenv(inner_marker) == nullptr ? run_outside(argc, argv)
                                                : run_inside(argc, argv);
}
