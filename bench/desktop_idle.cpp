// quillo-desktop idle with a large history: its resident memory together with WebKit's
// processes, once the window shows the list.
//
// Makes a private HOME and XDG folders under $TMPDIR (default /tmp), adds the downloads through
// the manager (paused, so nothing runs; TMPDIR=/dev/shm makes the 10,000 commits quick), starts
// the program under xvfb-run, waits until its window is visible and then `settle` seconds more,
// and prints the resident set (VmRSS) and the proportional set (Pss, shared pages split between
// the processes that map them) of the program and of each of its child processes.
//
//   build/default/bench/bench_desktop_idle [downloads] [settle-seconds]

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/add.h"
#include "core/manager.h"
#include "core/settings.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quillo;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_desktop_idle: %s\n", what.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// kB of a "Key:   123 kB" line of a /proc status-like file.
long field_kb(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + ":");
    if (at == std::string::npos) {
        return 0;
    }
    return std::atol(text.c_str() + at + key.size() + 2);
}

std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> result;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto status = read_file(entry.path() / "status");
        result[std::stoi(name)] = static_cast<pid_t>(field_kb("\n" + status, "PPid"));
    }
    return result;
}

std::vector<pid_t> with_descendants(pid_t root) {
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

pid_t find_program(const fs::path& program) {
    for (const auto& [pid, parent] : parents()) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) {
            return pid;
        }
    }
    return -1;
}

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

// The value of one variable of the process's environment.
std::string environment_of(pid_t pid, const std::string& name) {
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

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int settle = argc > 2 ? std::atoi(argv[2]) : 10;
    const fs::path program =
        fs::canonical("/proc/self/exe").parent_path().parent_path() / "desktop" / "quillo-desktop";
    if (!fs::exists(program)) {
        fail("no " + program.string());
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/quillo-idle-XXXXXX";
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

    {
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
        core::AddOptions paused;
        paused.start_paused = true;
        for (int i = 0; i < count; ++i) {
            const auto link = "https://downloads.example.com/files/archive-" + std::to_string(i) +
                              ".zip";
            if (!core::add_download(**manager, link, home / "Downloads", paused)) {
                fail("add");
            }
        }
    }
    std::printf("%d downloads in the store\n", count);
    std::fflush(stdout);

    std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -nolisten tcp",
                                     program.string()};
    std::vector<char*> raw;
    for (auto& a : args) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    pid_t runner = -1;
    const auto started = Clock::now();
    if (posix_spawnp(&runner, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
        fail("xvfb-run");
    }
    pid_t desktop = -1;
    std::string window;
    while (Clock::now() - started < std::chrono::seconds(120)) {
        if (desktop < 0) {
            desktop = find_program(program);
        }
        if (desktop > 0) {
            // xvfb-run's display admits only the holders of its authority file.
            window = output_of("DISPLAY='" + environment_of(desktop, "DISPLAY") +
                               "' XAUTHORITY='" + environment_of(desktop, "XAUTHORITY") +
                               "' xdotool search --onlyvisible --pid " + std::to_string(desktop) +
                               " 2>/dev/null");
            if (!window.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (window.empty()) {
        fail("no window");
    }
    std::printf("window visible after %.0f ms; settling %d s\n",
                std::chrono::duration<double, std::milli>(Clock::now() - started).count(), settle);
    std::this_thread::sleep_for(std::chrono::seconds(settle));

    long rss_total = 0;
    long pss_total = 0;
    for (pid_t pid : with_descendants(desktop)) {
        const auto proc = "/proc/" + std::to_string(pid);
        const auto status = read_file(proc + "/status");
        const long rss = field_kb("\n" + status, "VmRSS");
        const long pss = field_kb("\n" + read_file(proc + "/smaps_rollup"), "Pss");
        const auto name = status.substr(6, status.find('\n') - 6);
        std::printf("  %-24s pid %7d  rss %7ld kB  pss %7ld kB\n", name.c_str(), pid, rss, pss);
        rss_total += rss;
        pss_total += pss;
    }
    std::printf("together: rss %.1f MB, pss %.1f MB\n", rss_total / 1024.0, pss_total / 1024.0);

    ::kill(desktop, SIGTERM);
    int status = 0;
    ::waitpid(runner, &status, 0);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
