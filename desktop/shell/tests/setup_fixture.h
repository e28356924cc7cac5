#pragma once
// The shell over the fake window layer, in a sandbox of its own: the XDG folders and a
// Downloads folder inside it, a fake clock (no timer of the shell fires by itself), and the
// outside world replaced by stand-ins that write what they were asked into one log, together
// with the window operations in the order they happened.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "desktop/commands/tests/command_fixture.h"
#include "desktop/gui/fake/fake_gui.h"
#include "desktop/shell/app.h"
#include "desktop/shell/program_icon.h"
#include <algorithm>

#include "test/support/sandbox.h"

namespace quillo::desktop::shell::setup_testing {

using commands::testing::TestPaths;

// A manager over the store at `database` with the system's clock and files.
inline std::expected<std::shared_ptr<core::DownloadManager>, core::ManagerError> open_store(
    const std::filesystem::path& database) {
    core::ManagerEnvironment env;
    return core::open_manager(database, core::ManagerConfig{}, env);
}

class NotingAutostart final : public commands::Autostart {
  public:
    NotingAutostart(std::function<void(std::string)> note, std::optional<std::string> failure)
        : note_(std::move(note)), failure_(std::move(failure)) {}
    std::expected<void, std::string> set_enabled(bool enabled) override {
        note_(enabled ? "autostart on" : "autostart off");
        if (failure_) {
            return std::unexpected(*failure_);
        }
        return {};
    }
    std::expected<bool, std::string> is_enabled() const override { return false; }

  private:
    std::function<void(std::string)> note_;
    std::optional<std::string> failure_;
};

class SetupFixture : public ::testing::Test {
  protected:
    SetupFixture();

    // The environment of the sandbox's user.
    platform::EnvLookup env() const;
    std::filesystem::path data_folder() const { return box_ / "data" / "app.quillo.desktop"; }
    std::filesystem::path downloads() const { return box_ / "home" / "Downloads"; }
    // The program's folder, with its icon files (of any bytes: the fake window layer takes
    // them all).
    std::filesystem::path resources() const { return box_ / "program"; }

    // Stand-ins for everything outside: each call is noted in the log.
    ShellServices services();

    // The window operations so far and the stand-ins' notes, in order.
    std::vector<std::string> steps();
    void note(std::string step);
    // Waits (within a budget) until the note has been made.
    bool wait_note(const std::string& step);
    std::string errors() const { return log_.str(); }

    test::Sandbox box_;
    base::FakeClock clock_;
    std::shared_ptr<gui::FakeGui> gui_ = std::make_shared<gui::FakeGui>();
    std::ostringstream log_;
    // Whether the autostart stand-in fails, and with what.
    std::optional<std::string> autostart_failure_;

  private:
    void take_gui_log();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> steps_;
    std::size_t gui_seen_ = 0;
};

inline SetupFixture::SetupFixture() {
    std::filesystem::create_directories(downloads());
    for (const int size : program_icon_sizes) {
        const auto icon = program_icon_file(resources(), size);
        std::filesystem::create_directories(icon.parent_path());
        std::ofstream(icon) << "a picture of " << size << " pixels";
    }
    std::filesystem::create_directories(box_ / "config");
    std::filesystem::create_directories(box_ / "run");
    std::filesystem::permissions(box_ / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
}

inline platform::EnvLookup SetupFixture::env() const {
    std::map<std::string, std::string> vars = {
        {"HOME", (box_ / "home").string()},
        {"XDG_DATA_HOME", (box_ / "data").string()},
        {"XDG_CONFIG_HOME", (box_ / "config").string()},
        {"XDG_RUNTIME_DIR", (box_ / "run").string()},
    };
    return [vars](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

inline ShellServices SetupFixture::services() {
    ShellServices services;
    services.env = env();
    services.clock = &clock_;
    services.log = &log_;
    services.paths = std::make_shared<TestPaths>(downloads(), resources());
    auto note = [this](std::string step) { this->note(std::move(step)); };
    services.autostart = std::make_shared<NotingAutostart>(note, autostart_failure_);
    services.install_browser_integration =
        [note](const std::filesystem::path&) -> std::expected<void, std::string> {
        note("install_browser_integration");
        return std::unexpected(std::string("the browser bridge program is missing"));
    };
    services.serve_bridge = [note](bridge::BridgeContext context, std::stop_token stop) {
        note(context.manager ? "serve_bridge" : "serve_bridge without a manager");
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        cv.wait(lock, stop, [] { return false; });
        note("bridge stopped");
    };
    services.updater = [note]() -> std::expected<std::unique_ptr<updates::Updater>, std::string> {
        note("updater made");
        return std::unexpected(std::string("no updates in tests"));
    };
    return services;
}

inline void SetupFixture::take_gui_log() {
    const auto log = gui_->log();
    for (; gui_seen_ < log.size(); ++gui_seen_) {
        steps_.push_back(log[gui_seen_]);
    }
}

inline void SetupFixture::note(std::string step) {
    {
        std::lock_guard lock(mutex_);
        take_gui_log();
        steps_.push_back(std::move(step));
    }
    cv_.notify_all();
}

inline std::vector<std::string> SetupFixture::steps() {
    std::lock_guard lock(mutex_);
    take_gui_log();
    return steps_;
}

inline bool SetupFixture::wait_note(const std::string& step) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::ranges::find(steps_, step) != steps_.end();
    });
}

}  // namespace quillo::desktop::shell::setup_testing
