#pragma once
// A real manager over a store in a sandbox (with the scripted stand-in for the engine, or the
// real engine for net tests), a command pool and a context, and a way to make one page call
// and wait for its answer within a time budget.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/tests/manager_fixture.h"
#include "desktop/commands/dispatch.h"

namespace quillo::desktop::commands::testing {

// The folder lookup of a test: a Downloads folder inside the sandbox, or none.
class TestPaths final : public PathResolver {
  public:
    explicit TestPaths(std::optional<std::filesystem::path> downloads,
                       std::optional<std::filesystem::path> resources = std::nullopt)
        : downloads_(std::move(downloads)), resources_(std::move(resources)) {}
    std::optional<std::filesystem::path> downloads_folder() const override { return downloads_; }
    std::expected<std::filesystem::path, std::string> resource_folder() const override {
        if (!resources_) {
            return std::unexpected(std::string("no resources in tests"));
        }
        return *resources_;
    }

  private:
    std::optional<std::filesystem::path> downloads_;
    std::optional<std::filesystem::path> resources_;
};

// One call's answer, and the thread that gave it.
struct Answered {
    CommandAnswer answer;
    std::thread::id thread;
};

// Waits for answers given on other threads; a call that is never answered fails the test
// after the budget instead of hanging it.
class AnswerSlot {
  public:
    CommandReply reply() {
        return [state = state_](CommandAnswer answer) {
            {
                std::lock_guard lock(state->mutex);
                ++state->count;
                state->answered = Answered{std::move(answer), std::this_thread::get_id()};
            }
            state->cv.notify_all();
        };
    }
    std::optional<Answered> wait(std::chrono::milliseconds budget = std::chrono::seconds(10)) {
        std::unique_lock lock(state_->mutex);
        if (!state_->cv.wait_for(lock, budget, [&] { return state_->answered.has_value(); })) {
            return std::nullopt;
        }
        return state_->answered;
    }
    int count() const {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Answered> answered;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class CommandFixture : public core::testing::ManagerFixture {
  protected:
    std::filesystem::path downloads_folder() const { return sandbox_ / "Downloads"; }

    // Opens the manager and builds the context around it.
    core::DownloadManager& open_commands(core::ManagerConfig config = {}) {
        std::filesystem::create_directories(downloads_folder());
        core::ManagerEnvironment env = environment();
        if (fs_ != nullptr) {
            env.fs = fs_;
        }
        auto opened = core::open_manager(database(), std::move(config), env);
        EXPECT_TRUE(opened) << (opened ? "" : core::manager_error_text(opened.error()));
        manager_ = opened ? std::move(*opened) : nullptr;
        core::DownloadManager& manager = *manager_;
        auto context = std::make_shared<CommandContext>();
        context->pool = &pool_;
        context->long_lane = &long_lane_;
        context->app = std::make_shared<AppState>();
        context->app->manager = manager_;
        context->paths = std::make_shared<TestPaths>(downloads_folder());
        context_ = context;
        return manager;
    }

    // Calls through the dispatch and waits for the answer.
    CommandAnswer call(const std::string& name, Json args = Json::object()) {
        AnswerSlot slot;
        dispatch_invoke(context_, {name, std::move(args), slot.reply()});
        auto answered = slot.wait();
        EXPECT_TRUE(answered) << name << " was not answered in time";
        return answered ? answered->answer : CommandAnswer(Rejection{"no answer"});
    }

    // The answer's result parsed, or a failure naming what came instead.
    Json value(const CommandAnswer& answer) {
        if (const auto* text = std::get_if<JsonText>(&answer)) {
            return Json::parse(text->text);
        }
        ADD_FAILURE() << "not a result: " << describe(answer);
        return Json();
    }

    static std::string describe(const CommandAnswer& answer) {
        if (const auto* text = std::get_if<JsonText>(&answer)) return "result " + text->text;
        if (const auto* error = std::get_if<CommandError>(&answer)) {
            return "error " + error->code + ": " + error->message;
        }
        return "rejection " + std::get<Rejection>(answer).text;
    }

    // The manager's file system when set before open_commands (tests make deletions fail).
    platform::FileSystem* fs_ = nullptr;
    std::shared_ptr<const CommandContext> context_;
    // Declared after the manager: dropped first, so no call outlives what it uses.
    runtime::ThreadPool pool_{4};
    runtime::LongLane long_lane_;
};

}  // namespace quillo::desktop::commands::testing
