#pragma once
// Runs the built quillo-native-host the way a browser does: a copy of the program in a fresh
// folder (with the fake application beside it when a test wants one), its own HOME and XDG
// folders, the request frames on standard input, and standard output and error captured.

#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <sstream>
#include <string>
#include <vector>

#include "bridge/pipe_name.h"
#include "native-host/tests/frames.h"
#include "platform/process.h"
#include "test/support/sandbox.h"

namespace quillo::native_host::testing {

namespace fs = std::filesystem;

inline const fs::path host_program =
    fs::path(QUILLO_BUILD_DIR) / "native-host" / "quillo-native-host";
inline const fs::path fake_desktop =
    fs::path(QUILLO_BUILD_DIR) / "native-host" / "quillo-fake-desktop";

struct HostRun {
    int exit_status = -1;  // -1: killed at the end of its time budget
    std::string out;
    std::string err;
};

class HostFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(host_program)) << host_program;
        for (const char* name : {"app", "home", "run", "config", "data", "cache"}) {
            fs::create_directories(box_ / name);
        }
        fs::permissions(box_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        fs::copy_file(host_program, app() / "quillo-native-host");
    }
    void TearDown() override {
        // Whatever the fake application logged as its pid must not outlive the test.
        std::ifstream log(fake_log());
        std::string pid;
        if (log >> pid && pid.find_first_not_of("0123456789") == std::string::npos) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + pid + "/exe", ec) == app() / "quillo-desktop") {
                ::kill(std::stoi(pid), SIGKILL);
            }
        }
    }

    fs::path app() const { return box_ / "app"; }
    fs::path fake_log() const { return box_ / "fake.log"; }
    fs::path socket_path() const { return box_ / "run" / bridge::bridge_pipe_name(); }

    // The fake application beside the host, behaving as `mode` after `delay_ms`.
    void place_fake_desktop(const std::string& mode, int delay_ms = 0) {
        fs::copy_file(fake_desktop, app() / "quillo-desktop");
        env_["QUILLO_FAKE_MODE"] = mode;
        env_["QUILLO_FAKE_DELAY_MS"] = std::to_string(delay_ms);
        env_["QUILLO_FAKE_LOG"] = fake_log().string();
    }
    // The arguments the fake application was started with, then the request it read.
    std::vector<std::string> fake_log_lines() const {
        std::vector<std::string> lines;
        std::ifstream log(fake_log());
        for (std::string line; std::getline(log, line);) {
            lines.push_back(lines.empty() ? line.substr(line.find(' ') + 1) : line);
        }
        return lines;
    }

    HostRun run(const std::string& input,
                std::chrono::milliseconds budget = std::chrono::seconds(30)) {
        const fs::path in = box_.write_file("stdin", input);
        const fs::path out = box_ / "stdout";
        const fs::path err = box_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::map<std::string, std::string> vars = env_;
        vars["HOME"] = (box_ / "home").string();
        vars["XDG_RUNTIME_DIR"] = (box_ / "run").string();
        vars["XDG_CONFIG_HOME"] = (box_ / "config").string();
        vars["XDG_DATA_HOME"] = (box_ / "data").string();
        vars["XDG_CACHE_HOME"] = (box_ / "cache").string();
        vars["PATH"] = "/usr/bin:/bin";
        std::vector<std::string> entries;
        for (const auto& [k, v] : vars) {
            entries.push_back(k + "=" + v);
        }
        std::vector<char*> envp = quillo::platform::exec_vector(entries);
        // The browser passes the extension's origin; the host ignores it.
        const std::vector<std::string> args = {(app() / "quillo-native-host").string(),
                                               "chrome-extension://quillo/"};
        std::vector<char*> argv = quillo::platform::exec_vector(args);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        HostRun result;
        if (rc != 0) {
            ADD_FAILURE() << "cannot start the host";
            return result;
        }
        int status = 0;
        const bool ended =
            test::wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, budget);
        if (!ended) {
            ADD_FAILURE() << "the host did not end within its budget";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            result.exit_status = WEXITSTATUS(status);
        }
        result.out = box_.read_file("stdout");
        result.err = box_.read_file("stderr");
        return result;
    }

    test::Sandbox box_;
    std::map<std::string, std::string> env_;
};

}  // namespace quillo::native_host::testing
