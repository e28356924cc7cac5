#pragma once
// What the benchmarks of the real quillo-desktop share: a private HOME and XDG folders with a
// fresh store, the program started under xvfb-run, and its processes (the program and WebKit's
// children) found and measured through /proc.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "core/settings.h"
#include "test/support/logged_child.h"
#include "test/support/processes.h"
#include "test/support/sandbox.h"

namespace quillo::bench::desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

// The whole file; what could be read of it when it goes away meanwhile (a process that ends
// takes its /proc files along).
inline std::string read_file(const fs::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// kB of a "Key:   123 kB" line of a /proc status-like file.
inline long field_kb(const std::string& text, const std::string& key) {
    const auto at = ("\n" + text).find("\n" + key + ":");
    if (at == std::string::npos) {
        return 0;
    }
    return std::atol(text.c_str() + at + key.size() + 1);
}

inline std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> result;
    for (const pid_t pid : ::quillo::test::process_ids()) {
        const auto status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
        if (!status.empty()) {
            result[pid] = static_cast<pid_t>(field_kb(status, "PPid"));
        }
    }
    return result;
}

inline std::vector<pid_t> with_descendants(pid_t root) {
    const auto tree = parents();
    std::vector<pid_t> found = {root};
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& [pid, parent] : tree) {
            if (parent == found[i]) {
                found.push_back(pid);
            }
        }
    }
    return found;
}

// The name the kernel gives the process (cut to 15 characters: "WebKitWebProces").
inline std::string process_name(pid_t pid) {
    const auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto end = status.find('\n');
    return status.size() > 6 && end != std::string::npos ? status.substr(6, end - 6) : "";
}

// The physical pages resident in any of `pids`, each counted once however many of them map
// it: what the processes cost together, unlike the proportional set, which also splits the
// pages of shared libraries with every other program on the machine that maps them (and so
// drops while other WebKit programs run). None when the page frames cannot be read (they are
// for privileged users only).
inline std::optional<long> unique_resident_kb(const std::vector<pid_t>& pids) {
    std::unordered_set<std::uint64_t> frames;
    const long page = ::sysconf(_SC_PAGESIZE);
    for (pid_t pid : pids) {
        const std::string proc = "/proc/" + std::to_string(pid);
        const int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (pagemap < 0) {
            continue;
        }
        // Only the mappings with resident pages: the runtimes reserve gigabytes they never touch.
        const std::string smaps = read_file(proc + "/smaps");
        std::size_t at = 0;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        while (at < smaps.size()) {
            const std::size_t eol = std::min(smaps.find('\n', at), smaps.size());
            const std::string line = smaps.substr(at, eol - at);
            at = eol + 1;
            unsigned long long a = 0;
            unsigned long long b = 0;
            char dash = 0;
            if (std::sscanf(line.c_str(), "%llx%c%llx", &a, &dash, &b) == 3 && dash == '-') {
                start = a;
                end = b;
                continue;
            }
            if (line.rfind("Rss:", 0) != 0 || std::atol(line.c_str() + 4) == 0) {
                continue;
            }
            std::vector<std::uint64_t> entries((end - start) / static_cast<std::uint64_t>(page));
            const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
            if (::pread(pagemap, entries.data(), static_cast<std::size_t>(bytes),
                        static_cast<off_t>(start / static_cast<std::uint64_t>(page) *
                                           sizeof(std::uint64_t))) != bytes) {
                continue;
            }
            for (std::uint64_t entry : entries) {
                const bool present = (entry >> 63) & 1;
                const std::uint64_t frame = entry & ((std::uint64_t{1} << 55) - 1);
                if (present && frame != 0) {
                    frames.insert(frame);
                }
            }
        }
        ::close(pagemap);
    }
    if (frames.empty()) {
        return std::nullopt;
    }
    return static_cast<long>(frames.size()) * page / 1024;
}

// utime + stime of the process, in clock ticks; with `reaped`, also those of its children that
// ended and were waited for (cutime + cstime).
inline long long cpu_ticks(pid_t pid, bool reaped = false) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // After ") ": state is field 3; utime, stime, cutime and cstime are fields 14 to 17.
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    long long cutime = 0;
    long long cstime = 0;
    if (std::sscanf(stat.c_str() + close + 2,
                    "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &utime,
                    &stime, &cutime, &cstime) != 4) {
        return 0;
    }
    return static_cast<long long>(utime + stime) + (reaped ? cutime + cstime : 0);
}

// The process running `program` below `root` (another copy of it may run beside).
inline pid_t find_program(const fs::path& program, pid_t root) {
    for (pid_t pid : with_descendants(root)) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) {
            return pid;
        }
    }
    return -1;
}

// The value of one variable of the process's environment.
inline std::string environment_of(pid_t pid, const std::string& name) {
    const auto env = read_file("/proc/" + std::to_string(pid) + "/environ");
    std::size_t start = 0;
    while (start < env.size()) {
        const auto end = env.find('\0', start);
        const auto entry = env.substr(start, end - start);
        if (entry.rfind(name + "=", 0) == 0) {
            return entry.substr(name.size() + 1);
        }
        start = end == std::string::npos ? env.size() : end + 1;
    }
    return {};
}

// The built program beside the benchmarks' folder.
inline fs::path built_program() {
    const fs::path program =
        fs::canonical("/proc/self/exe").parent_path().parent_path() / "desktop" / "quillo-desktop";
    if (!fs::exists(program)) {
        fail("no " + program.string());
    }
    return program;
}

// A fresh HOME with its XDG folders under $TMPDIR (default /tmp), made this process's, and a
// store without update checks; `fill` adds to the store before the program opens it.
inline fs::path private_home(const std::function<void(core::DownloadManager&, const fs::path&)>& fill) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/quillo-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    const fs::path home = pattern;
    for (const char* sub : {"config", "data", "cache", "runtime", "Downloads"}) {
        fs::create_directories(home / sub);
    }
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);

    const fs::path data = home / "data" / "app.quillo.desktop";
    fs::create_directories(data);
    core::ManagerEnvironment env;
    auto manager = core::open_manager(data / "quillo.db", core::ManagerConfig{}, env);
    if (!manager) {
        fail("open the store");
    }
    if (!core::set_app_setting(**manager, "auto_update", "0")) {
        fail("setting");
    }
    if (fill) {
        fill(**manager, home);
    }
    return home;
}

// Starts openbox on the display, detached so that it is no process of the program's, waits
// until it has taken the screen, then becomes the program with its arguments.
inline constexpr const char* with_window_manager =
    "(openbox --sm-disable >/dev/null 2>&1 &)\n"
    "for i in $(seq 200); do\n"
    "  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break\n"
    "  sleep 0.05\n"
    "done\n"
    "exec \"$@\"";

// The program with `args` under xvfb-run, its output kept in `log` (none: inherited), on a bare
// display or with a window manager.
class RunningDesktop {
  public:
    RunningDesktop(const fs::path& program, const std::vector<std::string>& args,
                   const fs::path& log = {}, bool window_manager = false)
        : program_(program) {
        std::vector<std::string> argv = {"xvfb-run", "-a", "-s",
                                         "-screen 0 1920x1080x24 -nolisten tcp"};
        if (window_manager) {
            argv.insert(argv.end(), {"sh", "-c", with_window_manager, "sh"});
        }
        argv.push_back(program.string());
        argv.insert(argv.end(), args.begin(), args.end());
        started_ = Clock::now();
        const auto spawned = quillo::test::start_logged(argv, {.log = log});
        if (!spawned) {
            fail("xvfb-run");
        }
        runner_ = *spawned;
    }
    ~RunningDesktop() { (void)stop(); }
    RunningDesktop(const RunningDesktop&) = delete;
    RunningDesktop& operator=(const RunningDesktop&) = delete;

    Clock::time_point started() const { return started_; }

    // The program's process, once it runs (-1 before).
    pid_t pid() {
        if (desktop_ < 0) {
            desktop_ = find_program(program_, runner_);
        }
        return desktop_;
    }
    bool alive() { return pid() > 0 && ::kill(desktop_, 0) == 0 && !runner_ended(); }

    // Its visible windows' ids.
    std::string visible_windows() {
        if (pid() < 0) {
            return {};
        }
        return quillo::test::command_output(display_environment() +
                                            "xdotool search --onlyvisible --pid " +
                                            std::to_string(desktop_) + " 2>/dev/null");
    }

    // The X display's variables of the program, for tools run beside it: xvfb-run's display
    // admits only the holders of its authority file.
    std::string display_environment() {
        return "DISPLAY='" + environment_of(pid(), "DISPLAY") + "' XAUTHORITY='" +
               environment_of(pid(), "XAUTHORITY") + "' ";
    }

    // Waits up to `budget` for a visible window; the time from the start.
    std::chrono::milliseconds wait_window(std::chrono::seconds budget = std::chrono::seconds(120)) {
        while (Clock::now() - started_ < budget) {
            if (!visible_windows().empty()) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                             started_);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        fail("no window");
    }

    // SIGTERM (the tray's Quit) and the wait for xvfb-run; the program's exit status as
    // xvfb-run reports it.
    int stop() {
        if (runner_ < 0) {
            return status_;
        }
        if (pid() > 0) {
            ::kill(desktop_, SIGTERM);
        }
        int status = 0;
        ::waitpid(runner_, &status, 0);
        runner_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

  private:
    bool runner_ended() {
        int status = 0;
        if (runner_ > 0 && ::waitpid(runner_, &status, WNOHANG) == runner_) {
            runner_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return runner_ < 0;
    }

    fs::path program_;
    pid_t runner_ = -1;
    pid_t desktop_ = -1;
    int status_ = -1;
    Clock::time_point started_;
};

}  // namespace quillo::bench::desktop
