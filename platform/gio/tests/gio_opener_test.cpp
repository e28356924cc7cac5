// The real opener against a desktop made of files: a temporary XDG data and config home with a
// test handler (.desktop) that mimeapps.list makes the default for files and folders, and, where
// a case needs one, a private session bus with or without a file manager on it. GIO reads that
// environment once per process, so every case runs the opener in a child process
// (opener_probe), which also plays the handler and the file manager.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/autostart.h"
#include "platform/child_process.h"
#include "platform/desktop_entry.h"
#include "platform/local_socket.h"
#include "test/support/sandbox.h"

namespace quillo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

const fs::path probe = QUILLO_OPENER_PROBE;
constexpr auto budget = 10s;

struct ProbeRun {
    int code = -1;
    std::string out;
};

IoWait within(std::chrono::milliseconds time) {
    return IoWait{{}, &base::system_clock(), base::system_clock().steady_now() + time};
}

std::optional<Args> read_record(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    Args args;
    std::string arg;
    for (const char c : bytes.str()) {
        if (c == '\0') {
            args.push_back(std::move(arg));
            arg.clear();
        } else {
            arg += c;
        }
    }
    return args;
}

// Reads the child's output until a whole line has come, within the budget.
std::string read_line(ChildProcess& child) {
    std::string text;
    const auto end = base::system_clock().steady_now() + budget;
    while (text.find('\n') == std::string::npos && base::system_clock().steady_now() < end &&
           child.is_open(ChildStream::Output)) {
        (void)child.read_output([&](ChildStream, std::string_view bytes) { text.append(bytes); },
                                ChildProcess::ReadUntil::OutputClosed, within(100ms));
    }
    return text.substr(0, text.find('\n'));
}

void set(Env& env, const std::string& name, std::string value) {
    for (auto& [set_name, set_value] : env) {
        if (set_name == name) {
            set_value = std::move(value);
            return;
        }
    }
    env.emplace_back(name, std::move(value));
}

class DesktopSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        // The handler opens files of either guessed type and folders, wherever the MIME data
        // of the machine would put them.
        box_.write_file("data/applications/quillo-test-handler.desktop",
                        "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" +
                            quote_exec_argument(probe.native()) +
                            " record %f\nMimeType=text/plain;application/octet-stream;"
                            "inode/directory;\n");
        box_.write_file("config/mimeapps.list",
                        "[Default Applications]\n"
                        "text/plain=quillo-test-handler.desktop\n"
                        "application/octet-stream=quillo-test-handler.desktop\n"
                        "inode/directory=quillo-test-handler.desktop\n");
        fs::create_directories(box_ / "home");
        fs::create_directories(box_ / "system-data");
        fs::create_directories(box_ / "system-config");
        env_ = {{"HOME", (box_ / "home").string()},
                {"XDG_DATA_HOME", (box_ / "data").string()},
                {"XDG_CONFIG_HOME", (box_ / "config").string()},
                {"XDG_CACHE_HOME", (box_ / "cache").string()},
                {"XDG_DATA_DIRS", (box_ / "system-data").string()},
                {"XDG_CONFIG_DIRS", (box_ / "system-config").string()},
                {"XDG_CURRENT_DESKTOP", ""},
                {"DISPLAY", ""},
                {"WAYLAND_DISPLAY", ""},
                {"GIO_USE_VFS", "local"},
                {"GSETTINGS_BACKEND", "memory"},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (box_ / "no-bus").string()},
                {"QUILLO_PROBE_RECORD", handler_record().string()}};
    }

    fs::path handler_record() const { return box_ / "handler-record"; }
    fs::path file_manager_record() const { return box_ / "file-manager-record"; }

    ChildProcess start(Args args, Env extra = {}) {
        ChildCommand command{probe, {probe.string()}, env_};
        command.args.insert(command.args.end(), args.begin(), args.end());
        for (auto& [name, value] : extra) {
            set(command.environment, name, std::move(value));
        }
        auto child = ChildProcess::start(command);
        EXPECT_TRUE(child) << to_string(child.error());
        return std::move(*child);
    }

    ProbeRun run(Args args) {
        ChildProcess child = start(std::move(args));
        ProbeRun result;
        // Both streams: the handler that GIO starts inherits them and may still hold them.
        EXPECT_TRUE(child.read_output(
            [&](ChildStream stream, std::string_view bytes) {
                if (stream == ChildStream::Output)
                    result.out.append(bytes);
            },
            ChildProcess::ReadUntil::AllClosed, within(budget)));
        auto exit = child.wait(within(budget));
        EXPECT_TRUE(exit);
        result.code = exit ? exit->code : -1;
        return result;
    }

    // The handler's argument vector once it ran, within the budget.
    std::optional<Args> handler_args() {
        test::wait_for([&] { return fs::exists(handler_record()); }, budget);
        return read_record(handler_record());
    }

    // A session bus of our own; with `file_manager`, something on it that shows files.
    void start_bus(bool file_manager) {
        const fs::path socket = box_ / "bus";
        box_.write_file("bus.conf",
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                        "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                        "busconfig.dtd\">\n<busconfig><type>session</type><listen>unix:path=" +
                            socket.string() +
                            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                            "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        auto daemon =
            ChildProcess::start({"/usr/bin/dbus-daemon",
                                 {"dbus-daemon", "--config-file=" + (box_ / "bus.conf").string(),
                                  "--nofork", "--print-address=1"},
                                 {}});
        ASSERT_TRUE(daemon) << to_string(daemon.error());
        bus_ = std::move(*daemon);
        ASSERT_FALSE(read_line(*bus_).empty()) << "the bus did not start";
        set(env_, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
        if (file_manager) {
            file_manager_ =
                start({"file-manager"}, {{"QUILLO_PROBE_RECORD", file_manager_record().string()}});
            ASSERT_EQ(read_line(*file_manager_), "ready");
        }
    }

    // A session bus that takes every connection and never says a word.
    void start_silent_bus() {
        const fs::path socket = box_ / "silent-bus";
        auto listener = LocalListener::listen(socket);
        ASSERT_TRUE(listener) << to_string(listener.error());
        silent_bus_ = std::jthread([listener = std::move(*listener)](std::stop_token stop) mutable {
            std::vector<LocalStream> held;
            while (auto client = listener.accept(
                       IoWait{stop, &base::system_clock(), base::Clock::SteadyTime::max()})) {
                held.push_back(std::move(*client));
            }
        });
        set(env_, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    }

    test::Sandbox box_;
    Env env_;
    std::jthread silent_bus_;
    // Declared last: ended before the sandbox goes.
    std::optional<ChildProcess> bus_;
    std::optional<ChildProcess> file_manager_;
};

TEST_F(DesktopSandbox, OpensAFileWithItsDefaultProgramByItsExactPath) {
    // Names a shell or an option parser would take apart; the last one is not even UTF-8.
    const char* names[] = {"plain.txt", "a report 100% \"final\".txt", "-rf",
                           "$(touch pwned)`id`;|&.txt", "bytes \xff\xfe.bin"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        fs::remove(handler_record());
        const fs::path file = box_.write_file(name, "hello\n");
        const ProbeRun opened = run({"open", file.string()});
        EXPECT_EQ(opened.code, 0) << opened.out;
        EXPECT_EQ(handler_args(), (Args{probe.string(), "record", file.string()}));
    }
}

TEST_F(DesktopSandbox, OpensAFolderWithTheFileManagersHandler) {
    fs::create_directories(box_ / "My Downloads");
    EXPECT_EQ(run({"open", (box_ / "My Downloads").string()}).code, 0);
    EXPECT_EQ(handler_args(), (Args{probe.string(), "record", (box_ / "My Downloads").string()}));
}

TEST_F(DesktopSandbox, FailuresCarryTheSystemsText) {
    struct Case {
        const char* action;
        fs::path path;
    };
    const Case cases[] = {
        {"open", box_ / "gone.txt"},
        // Neither a file manager nor the folder to fall back on.
        {"reveal", box_ / "gone" / "file.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const ProbeRun failed = run({c.action, c.path.string()});
        EXPECT_EQ(failed.code, 1);
        EXPECT_NE(failed.out.find("No such file or directory"), std::string::npos) << failed.out;
    }
    EXPECT_FALSE(fs::exists(handler_record()));
}

TEST_F(DesktopSandbox, ShowingAFileOpensItsFolderWithoutASessionBus) {
    const fs::path file = box_.write_file("shown/a b.txt", "x");
    EXPECT_EQ(run({"reveal", file.string()}).code, 0);
    EXPECT_EQ(handler_args(), (Args{probe.string(), "record", (box_ / "shown").string()}));
}

TEST_F(DesktopSandbox, ShowingAFileOpensItsFolderWhenNoFileManagerIsOnTheBus) {
    ASSERT_NO_FATAL_FAILURE(start_bus(false));
    const fs::path file = box_.write_file("shown/a b.txt", "x");
    EXPECT_EQ(run({"reveal", file.string()}).code, 0);
    EXPECT_EQ(handler_args(), (Args{probe.string(), "record", (box_ / "shown").string()}));
}

TEST_F(DesktopSandbox, ShowingAFileAsksTheFileManagerToSelectIt) {
    ASSERT_NO_FATAL_FAILURE(start_bus(true));
    const fs::path file = box_.write_file("shown/a b%.txt", "x");
    ASSERT_EQ(box_.path().string().find_first_of(" %#?"), std::string::npos);
    EXPECT_EQ(run({"reveal", file.string()}).code, 0);
    EXPECT_EQ(read_record(file_manager_record()),
              (Args{"ShowItems", "file://" + (box_ / "shown").string() + "/a%20b%25.txt", ""}));
    EXPECT_FALSE(fs::exists(handler_record())) << "the folder was opened as well";
}

// A session bus that accepts and never answers holds no call past its deadlines, nor past its
// stop: GIO's own waits there have no end, and neither have those of GVfs, the desktop's
// file-system layer, where it is installed (every case runs with GIO's plain local files and
// with the file-system layer the machine has). (GIO may still start the handler once its wait
// for the bus is cut short; the call has failed all the same.)
TEST_F(DesktopSandbox, ABusThatNeverAnswersHoldsNoCallPastItsDeadlineOrItsStop) {
    ASSERT_NO_FATAL_FAILURE(start_silent_bus());
    const fs::path file = box_.write_file("shown/a.txt", "x");
    struct Case {
        const char* action;
        Env settings;
        const char* text;
    };
    const Case cases[] = {
        {"open", {{"QUILLO_PROBE_TIMEOUT_MS", "1000"}}, "the desktop did not answer in time"},
        {"reveal", {{"QUILLO_PROBE_TIMEOUT_MS", "1000"}}, "the desktop did not answer in time"},
        {"open", {{"QUILLO_PROBE_STOP_AFTER_MS", "300"}}, "the desktop: the call was stopped"},
        {"reveal", {{"QUILLO_PROBE_STOP_AFTER_MS", "300"}}, "showing the file was stopped"},
    };
    Env layer = env_;
    std::erase_if(layer, [](const auto& setting) { return setting.first == "GIO_USE_VFS"; });
    const std::pair<const char*, Env> file_systems[] = {{"local files", env_},
                                                        {"the machine's layer", layer}};
    for (const auto& [files, env] : file_systems) {
        env_ = env;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(files) + ": " + c.action + " " + c.settings[0].first);
            const auto began = std::chrono::steady_clock::now();
            ChildProcess child = start({c.action, file.string()}, c.settings);
            std::string out;
            EXPECT_TRUE(child.read_output(
                [&](ChildStream stream, std::string_view bytes) {
                    if (stream == ChildStream::Output)
                        out.append(bytes);
                },
                ChildProcess::ReadUntil::AllClosed, within(budget)));
            auto exit = child.wait(within(budget));
            ASSERT_TRUE(exit) << "the call did not end";
            EXPECT_EQ(exit->code, 1);
            EXPECT_EQ(out, c.text);
            // A shown file's folder is opened after the file manager's deadline: two deadlines.
            EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
        }
    }
}

// The autostart entry as a session starts it at login: GLib reads the Exec key of the entry we
// wrote and must arrive at the program's exact path. (No "%" here: GLib looks for the program
// before it turns "%%" back into "%", so it passes over an entry whose program path holds one.)
TEST_F(DesktopSandbox, TheAutostartEntryStartsTheProgramInTheBackground) {
    const char* folders[] = {"odd \"dir\" $HOME `x` back\\slash;&|", "tab\there\nnew line"};
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        fs::remove(handler_record());
        const fs::path program = box_ / folder / "quillo-desktop";
        fs::create_directories(program.parent_path());
        fs::create_symlink(probe, program);
        XdgAutostart autostart(box_ / "autostart-config", program);
        ASSERT_TRUE(autostart.set_enabled(true));
        const ProbeRun launched = run({"launch", autostart.entry_path()->string()});
        EXPECT_EQ(launched.code, 0) << launched.out;
        EXPECT_EQ(handler_args(), (Args{program.string(), "--background"}));
    }
}

}  // namespace
}  // namespace quillo::platform
