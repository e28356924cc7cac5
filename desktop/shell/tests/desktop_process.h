#pragma once
// The real quillo-desktop on the test's display (the test's main started Xvfb and a window
// manager, and gave the process a fresh HOME and XDG folders): started with an argument list,
// its windows found with xdotool, and shots of the screen saved as PNG.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/tests/fresh_store.h"
#include "test/support/logged_child.h"
#include "test/support/sandbox.h"

// Last: the X11 headers define macros (None, Status, Bool...) that would break others.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace quillo::desktop::shell::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path built_desktop = fs::path(QUILLO_BUILD_DIR) / "desktop" / "quillo-desktop";
inline const fs::path built_host = fs::path(QUILLO_BUILD_DIR) / "native-host" / "quillo-native-host";

inline fs::path output_dir() {
    fs::path dir = QUILLO_SHELL_TEST_OUTPUT;
    fs::create_directories(dir);
    return dir;
}

inline std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

inline fs::path data_home() {
    return env_or("XDG_DATA_HOME", "/nonexistent");
}

// The program's data folder under the test's XDG data home.
inline fs::path data_folder() {
    return data_home() / "app.quillo.desktop";
}

// A fresh log file of that name in the output folder.
inline fs::path log_file(const std::string& name) {
    const auto path = output_dir() / (name + ".log");
    fs::remove(path);
    return path;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// What the program's own start will open, prepared before it runs.
inline void prepare_store(const fs::path& data_folder) {
    fs::create_directories(env_or("HOME", "/nonexistent") + std::string("/Downloads"));
    const auto written = write_fresh_store(data_folder);
    ASSERT_TRUE(written) << written.error();
}

using quillo::test::command_output;

class DesktopProcess {
  public:
    DesktopProcess(const std::vector<std::string>& args, const fs::path& log,
                   const fs::path& program = built_desktop) {
        std::vector<std::string> argv = {program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        started_ = std::chrono::steady_clock::now();
        pid_ = quillo::test::start_logged(argv, {.log = log, .append = true, .no_input = true})
                   .value_or(-1);
    }
    ~DesktopProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    DesktopProcess(const DesktopProcess&) = delete;
    DesktopProcess& operator=(const DesktopProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::chrono::steady_clock::time_point started() const { return started_; }

    // The exit status once it ended within `budget`.
    std::optional<int> wait_exit(std::chrono::milliseconds budget = 30s) {
        const auto until = std::chrono::steady_clock::now() + budget;
        while (!status_ && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    // SIGTERM, as a session ending does; the exit status.
    std::optional<int> terminate(std::chrono::milliseconds budget = 30s) {
        ::kill(pid_, SIGTERM);
        return wait_exit(budget);
    }

    // The visible windows of the process (X ids).
    std::vector<unsigned long> visible_windows() const {
        std::istringstream ids(
            command_output("xdotool search --onlyvisible --pid " + std::to_string(pid_) + " 2>/dev/null"));
        std::vector<unsigned long> found;
        unsigned long id = 0;
        while (ids >> id) {
            found.push_back(id);
        }
        return found;
    }

    std::optional<unsigned long> wait_window(std::chrono::milliseconds budget = 60s) const {
        const auto until = std::chrono::steady_clock::now() + budget;
        while (std::chrono::steady_clock::now() < until) {
            for (auto id : visible_windows()) {
                if (command_output("xdotool getwindowname " + std::to_string(id)) ==
                    "Brastow Downloader\n") {
                    return id;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::chrono::steady_clock::time_point started_;
};

// The window's size as the X server has it.
inline std::pair<int, int> window_size(unsigned long xid) {
    const auto text = command_output("xdotool getwindowgeometry " + std::to_string(xid));
    int width = 0;
    int height = 0;
    const auto at = text.find("Geometry: ");
    if (at != std::string::npos) {
        std::sscanf(text.c_str() + at, "Geometry: %dx%d", &width, &height);
    }
    return {width, height};
}

// A shot of the window (saved when a file is named); the distinct colours of every third pixel
// of every third row.
inline std::set<unsigned> window_shot(unsigned long xid, const fs::path& file) {
    static bool opened = gdk_init_check(nullptr, nullptr);
    if (!opened) {
        return {};
    }
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, xid);
    if (window == nullptr) {
        return {};
    }
    const int w = gdk_window_get_width(window);
    const int h = gdk_window_get_height(window);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, w, h);
    g_object_unref(window);
    if (shot == nullptr) {
        return {};
    }
    std::set<unsigned> colours;
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    for (int y = 0; y < h; y += 3) {
        for (int x = 0; x < w; x += 3) {
            const guchar* p = pixels + y * stride + x * channels;
            colours.insert(unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2]);
        }
    }
    if (!file.empty()) {
        gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    }
    g_object_unref(shot);
    return colours;
}

}  // namespace quillo::desktop::shell::testing
