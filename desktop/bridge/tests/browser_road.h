#pragma once
// The browser's road through the real programs, for the end-to-end test and the benchmark:
// quillo-native-host and the bridge's stand-in application (placed beside it as
// quillo-desktop) copied into a folder of their own with their own HOME and XDG folders, and
// the host started the way a browser starts it, with pipes on its standard input and output.
// The host starts the application itself when nobody answers.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native-host/tests/frames.h"
#include "platform/process.h"

namespace quillo::desktop::bridge::road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using native_host::testing::frame;

// A copy of both programs and the folders of one user.
class Installation {
  public:
    Installation(fs::path root, const fs::path& host_program, const fs::path& desktop_program)
        : root_(std::move(root)) {
        for (const char* name : {"app", "home/Downloads", "run", "config", "data", "cache"}) {
            fs::create_directories(root_ / name);
        }
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        fs::copy_file(host_program, app() / "quillo-native-host");
        fs::copy_file(desktop_program, app() / "quillo-desktop");
        env_ = {{"HOME", (root_ / "home").string()},
                {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                {"XDG_CACHE_HOME", (root_ / "cache").string()},
                {"PATH", "/usr/bin:/bin"},
                {"QUILLO_TEST_DESKTOP_SECONDS", "600"}};
    }
    // The application must not outlive the installation.
    ~Installation() { (void)stop_desktop(10s); }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    fs::path app() const { return root_ / "app"; }
    fs::path downloads() const { return root_ / "home" / "Downloads"; }
    fs::path data() const { return root_ / "data" / "app.quillo.desktop"; }
    const std::map<std::string, std::string>& env() const { return env_; }
    // For what the application needs besides (a display, for one).
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

    // The pid of the running application that the host started, if it runs.
    std::optional<pid_t> desktop_pid() const {
        std::ifstream file(data() / "test-desktop.pid");
        long pid = 0;
        if (!(file >> pid) || pid <= 0) {
            return std::nullopt;
        }
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) !=
            app() / "quillo-desktop") {
            return std::nullopt;
        }
        return static_cast<pid_t>(pid);
    }

    // Ends the application (its own SIGTERM road, then SIGKILL after `budget`); true when it
    // ended within the budget.
    bool stop_desktop(std::chrono::milliseconds budget) const {
        const auto pid = desktop_pid();
        if (!pid) {
            return true;
        }
        ::kill(*pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + budget;
        while (std::chrono::steady_clock::now() < until) {
            if (!desktop_pid()) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(*pid, SIGKILL);
        return false;
    }

  private:
    fs::path root_;
    std::map<std::string, std::string> env_;
};

// quillo-native-host as a browser runs it.
class HostProcess {
  public:
    explicit HostProcess(const Installation& installation) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> entries;
        for (const auto& [k, v] : installation.env()) {
            entries.push_back(k + "=" + v);
        }
        std::vector<char*> envp = quillo::platform::exec_vector(entries);
        // The browser passes the extension's origin; the host ignores it.
        const std::vector<std::string> args = {
            (installation.app() / "quillo-native-host").string(),
            "chrome-extension://oipljjbfmpcbhkdkclilckbpadkaiohg/"};
        std::vector<char*> argv = quillo::platform::exec_vector(args);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~HostProcess() {
        close_input();
        if (output_ >= 0) {
            ::close(output_);
        }
        if (pid_ > 0 && !exit_status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool started() const { return pid_ > 0; }

    bool send(std::string_view body) {
        const std::string bytes = frame(body);
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t n = ::write(input_, rest.data(), rest.size());
            if (n <= 0) {
                return false;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next reply frame's body; none when the host ended or `budget` passed first.
    std::optional<std::string> receive(std::chrono::milliseconds budget = 30s) {
        const auto until = std::chrono::steady_clock::now() + budget;
        for (;;) {
            if (buffer_.size() >= 4) {
                const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
                const std::size_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (std::size_t{p[3]} << 24);
                if (buffer_.size() - 4 >= n) {
                    std::string body = buffer_.substr(4, n);
                    buffer_.erase(0, 4 + n);
                    return body;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return std::nullopt;
            }
            pollfd fd{output_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    std::optional<std::string> request(std::string_view body,
                                       std::chrono::milliseconds budget = 30s) {
        if (!send(body)) {
            return std::nullopt;
        }
        return receive(budget);
    }

    void close_input() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }

    // The exit status after standard input was closed; none when it did not end in `budget`
    // or did not exit normally.
    std::optional<int> wait_exit(std::chrono::milliseconds budget = 10s) {
        close_input();
        const auto until = std::chrono::steady_clock::now() + budget;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return *exit_status_ >= 0 ? exit_status_ : std::nullopt;
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::optional<int> exit_status_;
};

}  // namespace quillo::desktop::bridge::road
