// The single-instance guard between copies of one program in one process: the test program
// stands for both ends, so the peer check admits it unless it is told to expect another one.

#include "desktop/shell/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/child_process.h"
#include "platform/process.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::shell {
namespace {

using namespace std::chrono_literals;

class SingleInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::permissions(box_.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        auto own = platform::current_program_path();
        ASSERT_TRUE(own);
        self_ = *own;
    }
    InstanceOptions options(std::optional<std::filesystem::path> program = std::nullopt) {
        return InstanceOptions{.socket_path = box_ / "instance",
                               .program = program ? program : self_,
                               .hand_over_budget = 5s};
    }
    std::unique_ptr<InstanceGuard> first(const InstanceOptions& opts) {
        auto claimed = claim_instance({{"prog"}, "/"}, opts);
        EXPECT_TRUE(claimed) << claimed.error();
        if (!claimed || !std::holds_alternative<std::unique_ptr<InstanceGuard>>(*claimed)) {
            ADD_FAILURE() << "not the first copy";
            return nullptr;
        }
        return std::move(std::get<std::unique_ptr<InstanceGuard>>(*claimed));
    }

    test::Sandbox box_;
    std::filesystem::path self_;
};

TEST_F(SingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
    auto guard = first(options());
    ASSERT_TRUE(guard);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<SecondStart> arrived;
    guard->serve([&](SecondStart start, HandOverReceipt receipt) {
        std::lock_guard lock(mutex);
        arrived.push_back(std::move(start));
        receipt.confirm();
        cv.notify_all();
    });

    const SecondStart second{{"/opt/quillo-desktop", "https://example.com/a b", "--background"},
                             "/home/someone/Work"};
    auto claimed = claim_instance(second, options());
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*claimed));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !arrived.empty(); }));
    EXPECT_EQ(arrived, std::vector<SecondStart>{second});
    lock.unlock();

    // Once the first copy is gone, the next start is the first.
    guard.reset();
    EXPECT_TRUE(first(options()));
}

// The first copy takes hand-overs while its set-up runs, however long that is; a sender's
// budget only covers reaching it.
TEST_F(SingleInstance, ASecondStartDuringTheSetUpIsHeldUntilItIsDone) {
    auto guard = first(options());
    ASSERT_TRUE(guard);
    auto opts = options();
    opts.hand_over_budget = 300ms;
    const SecondStart second{{"prog", "https://example.com/a.iso"}, "/"};
    auto handed = std::async(std::launch::async, [&] { return claim_instance(second, opts); });
    // Well past the sender's budget, the set-up still runs.
    EXPECT_EQ(handed.wait_for(1s), std::future_status::timeout);

    std::mutex mutex;
    std::vector<SecondStart> arrived;
    guard->serve([&](SecondStart start, HandOverReceipt receipt) {
        std::lock_guard lock(mutex);
        arrived.push_back(std::move(start));
        receipt.confirm();
    });
    auto claimed = handed.get();
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*claimed));
    std::lock_guard lock(mutex);
    EXPECT_EQ(arrived, std::vector<SecondStart>{second});
}

// A sender that was told its arguments are held hears it when they never were taken.
TEST_F(SingleInstance, ASecondStartLearnsThatTheFirstEndedBeforeTakingIt) {
    auto guard = first(options());
    ASSERT_TRUE(guard);
    auto handed = std::async(std::launch::async, [&] {
        return claim_instance({{"prog", "https://example.com/a.iso"}, "/"}, options());
    });
    EXPECT_EQ(handed.wait_for(1s), std::future_status::timeout);
    guard.reset();
    auto claimed = handed.get();
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), "the running copy ended before it took the arguments");
}

// After an update the running copy steps aside, and the new program holds the socket as the
// first copy; should it end, the running copy takes the socket back and serves again.
TEST_F(SingleInstance, ACopyThatSteppedAsideTakesTheSocketBackOnceItIsFree) {
    auto old_copy = first(options());
    ASSERT_TRUE(old_copy);
    std::mutex mutex;
    std::vector<std::string> arrived;
    auto note = [&](std::string who) {
        return [&, who](SecondStart start, HandOverReceipt receipt) {
            std::lock_guard lock(mutex);
            arrived.push_back(who + " " + start.args.back());
            receipt.confirm();
        };
    };
    old_copy->serve(note("old"));
    old_copy->step_aside();

    auto new_copy = first(options());
    ASSERT_TRUE(new_copy);
    new_copy->serve(note("new"));
    auto refused = old_copy->take_back();
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().rfind(
            "cannot hold the instance socket " + (box_ / "instance").string() + " again: ", 0),
        0u)
        << refused.error();
    ASSERT_TRUE(claim_instance({{"prog", "one"}, "/"}, options()));

    new_copy.reset();
    auto back = old_copy->take_back();
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(claim_instance({{"prog", "two"}, "/"}, options()));
    std::lock_guard lock(mutex);
    EXPECT_EQ(arrived, (std::vector<std::string>{"new one", "old two"}));
}

TEST_F(SingleInstance, BothEndsRefuseAnotherProgram) {
    // The running copy expects another program: the later start gets no answer.
    {
        auto guard = first(options("/usr/bin/true"));
        ASSERT_TRUE(guard);
        bool called = false;
        guard->serve([&](SecondStart, HandOverReceipt) { called = true; });
        auto opts = options();
        opts.hand_over_budget = 1s;
        auto claimed = claim_instance({{"prog", "https://example.com/"}, "/"}, opts);
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error().rfind("the running copy did not answer: ", 0), 0u)
            << claimed.error();
        guard.reset();
        EXPECT_FALSE(called);
    }
    // The later start expects another program at the socket: it sends nothing.
    {
        auto guard = first(options());
        ASSERT_TRUE(guard);
        bool called = false;
        guard->serve([&](SecondStart, HandOverReceipt) { called = true; });
        auto claimed =
            claim_instance({{"prog", "https://example.com/"}, "/"}, options("/usr/bin/true"));
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error(),
                  "another program holds the instance socket " + (box_ / "instance").string());
        guard.reset();
        EXPECT_FALSE(called);
    }
}

TEST_F(SingleInstance, TheHandOverTextCarriesAnyBytes) {
    const SecondStart start{{"prog", "", "\xff\xfe", "quote\"and\\back"}, "/tmp/ü"};
    const auto decoded = decode_second_start(encode_second_start(start));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args[1], "");
    EXPECT_EQ(decoded->args[2], "\xEF\xBF\xBD\xEF\xBF\xBD");  // not text: replaced
    EXPECT_EQ(decoded->args[3], "quote\"and\\back");
    EXPECT_EQ(decoded->working_folder, "/tmp/ü");
    for (const char* bad : {"", "[]", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                            R"({"args":[]})", "{"}) {
        EXPECT_FALSE(decode_second_start(bad)) << bad;
    }
}

// The reproduction of a start during an update's hand-over: the running copy's folder has just
// been traded for the update's staging folder, as the install does, so that its program file
// reads as lying there, and the new program is started before that copy has stepped aside.
class UpdateHandOver : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::permissions(box_.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        std::filesystem::create_directories(box_ / "lib" / "app");
        std::filesystem::copy_file(QUILLO_INSTANCE_PROBE, program());
    }

    std::filesystem::path program() const { return box_ / "lib" / "app" / "quillo-desktop"; }
    std::filesystem::path socket() const { return box_ / "instance"; }

    platform::ChildProcess start(std::vector<std::string> args,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
        std::vector<std::string> argv{program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = platform::ChildProcess::start({program(), argv, std::move(env)});
        EXPECT_TRUE(child) << platform::to_string(child.error());
        return std::move(*child);
    }

    // The child's next line of output, or none within `budget`.
    std::optional<std::string> line(platform::ChildProcess& child, std::string& pending,
                                    std::chrono::milliseconds budget = 10s) {
        const auto until = std::chrono::steady_clock::now() + budget;
        while (pending.find('\n') == std::string::npos &&
               child.is_open(platform::ChildStream::Output) &&
               std::chrono::steady_clock::now() < until) {
            // In slices: a read ends only when the stream does or its wait runs out.
            (void)child.read_output(
                [&](platform::ChildStream stream, std::string_view bytes) {
                    if (stream == platform::ChildStream::Output) {
                        pending.append(bytes);
                    }
                },
                platform::ChildProcess::ReadUntil::OutputClosed,
                platform::IoWait{
                    {}, &base::system_clock(), base::system_clock().steady_now() + 50ms});
        }
        const auto end = pending.find('\n');
        if (end == std::string::npos) {
            return std::nullopt;
        }
        std::string first = pending.substr(0, end);
        pending.erase(0, end + 1);
        return first;
    }

    // The new program unpacked beside the folder, and the two folders traded.
    void swap_in_new_program() {
        const auto staging = box_ / "lib" / ".app.update-Ab3dE9";
        std::filesystem::create_directories(staging);
        std::filesystem::copy_file(QUILLO_INSTANCE_PROBE, staging / "quillo-desktop");
        ASSERT_EQ(::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, program().parent_path().c_str(),
                              RENAME_EXCHANGE),
                  0);
    }

    test::Sandbox box_;
};

TEST_F(UpdateHandOver, AStartWaitsForTheReplacedCopyToStepAsideAndItsLinksArrive) {
    auto running = start({"hold", socket().string()});
    std::string running_out;
    ASSERT_EQ(line(running, running_out), "first");
    ASSERT_NO_FATAL_FAILURE(swap_in_new_program());

    auto later = start({"start", socket().string(), "https://example.com/a.iso"});
    std::string later_out;
    EXPECT_EQ(line(later, later_out, 700ms), std::nullopt) << "the start did not wait";
    ::kill(running.pid(), SIGUSR1);
    EXPECT_EQ(line(running, running_out), "aside");
    EXPECT_EQ(line(later, later_out), "first");
    auto exit = later.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);

    ::kill(running.pid(), SIGTERM);
}

// However it is named, a program at the socket that never steps aside is never trusted: the
// start waits for it within its budget, then says so, and hands nothing over.
TEST_F(UpdateHandOver, AStartNeverHandsOverToTheCopyBeingReplaced) {
    auto running = start({"hold", socket().string()});
    std::string running_out;
    ASSERT_EQ(line(running, running_out), "first");
    ASSERT_NO_FATAL_FAILURE(swap_in_new_program());

    const auto began = std::chrono::steady_clock::now();
    auto later = start({"start", socket().string(), "https://example.com/a.iso"},
                       {{"QUILLO_PROBE_UPDATE_BUDGET_MS", "1000"}});
    std::string later_out;
    EXPECT_EQ(line(later, later_out),
              "another program holds the instance socket " + socket().string());
    EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
    auto exit = later.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 101);
    ::kill(running.pid(), SIGTERM);
    auto ended = running.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(line(running, running_out), std::nullopt) << "a start was handed over";
}

}  // namespace
}  // namespace quillo::desktop::shell
