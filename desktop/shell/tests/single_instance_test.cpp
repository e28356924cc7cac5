// The single-instance guard between copies of one program in one process: the test program
// stands for both ends, so the peer check admits it unless it is told to expect another one.

#include "desktop/shell/single_instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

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
    guard->serve([&](SecondStart start) {
        std::lock_guard lock(mutex);
        arrived.push_back(std::move(start));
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
    guard->serve([&](SecondStart start) {
        std::lock_guard lock(mutex);
        arrived.push_back(std::move(start));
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
        return [&, who](SecondStart start) {
            std::lock_guard lock(mutex);
            arrived.push_back(who + " " + start.args.back());
        };
    };
    old_copy->serve(note("old"));
    old_copy->step_aside();

    auto new_copy = first(options());
    ASSERT_TRUE(new_copy);
    new_copy->serve(note("new"));
    auto refused = old_copy->take_back();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("cannot hold the instance socket " +
                                        (box_ / "instance").string() + " again: ",
                                    0),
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
        guard->serve([&](SecondStart) { called = true; });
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
        guard->serve([&](SecondStart) { called = true; });
        auto claimed = claim_instance({{"prog", "https://example.com/"}, "/"},
                                      options("/usr/bin/true"));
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

}  // namespace
}  // namespace quillo::desktop::shell
