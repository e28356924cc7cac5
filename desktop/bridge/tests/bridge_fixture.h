#pragma once
// A bridge context over a real manager and store (core's ManagerFixture: a fake clock and a
// scripted engine unless the test asks for the real one), whose events and folder questions
// are recorded, and whose default download folder is a folder of the sandbox.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/request.h"
#include "bridge/response.h"
#include "core/settings.h"
#include "core/tests/manager_fixture.h"
#include "desktop/bridge/bridge_context.h"
#include "desktop/bridge/request_handler.h"

namespace quillo::desktop::bridge::testing {

namespace fs = std::filesystem;
namespace proto = ::quillo::bridge;

class BridgeFixture : public core::testing::ManagerFixture {
  protected:
    void SetUp() override {
        fs::create_directories(folder_);
        default_folder_ = folder_;
    }

    // The context the server and the handler get; opens the manager first when needed.
    BridgeContext context() {
        if (!manager_) {
            open_ok();
        }
        BridgeContext c;
        c.manager = manager_;
        c.events = [this](BridgeEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        };
        c.folders.default_download_dir = [this] {
            std::lock_guard lock(mutex_);
            ++folder_questions_;
            return default_folder_;
        };
        c.folders.target_folder_for = [this](const fs::path& base,
                                             const std::optional<std::string>& name) {
            std::lock_guard lock(mutex_);
            target_names_.push_back(name);
            return base;
        };
        return c;
    }

    proto::Response handle(proto::Request request) {
        return handle_bridge_request(std::move(request), default_folder_, context());
    }

    std::vector<BridgeEvent> events() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    std::vector<std::optional<std::string>> target_names() {
        std::lock_guard lock(mutex_);
        return std::exchange(target_names_, {});
    }
    int folder_questions() {
        std::lock_guard lock(mutex_);
        return folder_questions_;
    }

    std::optional<std::string> setting(std::string_view key) {
        auto value = core::get_app_setting(*manager_, key);
        EXPECT_TRUE(value);
        return value ? *value : std::nullopt;
    }
    std::size_t download_count() {
        auto rows = manager_->store->list_download_rows();
        EXPECT_TRUE(rows);
        return rows ? rows->size() : 0;
    }

    const fs::path folder_ = sandbox_ / "Downloads";
    std::mutex mutex_;
    std::optional<fs::path> default_folder_;
    std::vector<BridgeEvent> events_;
    std::vector<std::optional<std::string>> target_names_;
    int folder_questions_ = 0;
};

inline proto::Add add_request(std::string url) {
    proto::Add add;
    add.request_id = "r1";
    add.idempotency_key = "k1";
    add.url = std::move(url);
    return add;
}

}  // namespace quillo::desktop::bridge::testing
