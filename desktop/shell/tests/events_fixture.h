#pragma once
// The shell's pieces against a real manager (scripted engine, fake clock), the recording
// window layer and recording stand-ins for the page and the when-done launcher.

#include <gtest/gtest.h>

#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/queue.h"
#include "core/settings.h"
#include "core/tests/manager_fixture.h"
#include "desktop/app/events.h"
#include "desktop/gui/fake/fake_gui.h"
#include "desktop/shell/completion.h"

namespace quillo::desktop::shell::testing {

inline gui::WindowSpec window_spec(std::string label, std::string page,
                                   gui::WindowKind kind = gui::WindowKind::normal) {
    gui::WindowSpec spec;
    spec.label = std::move(label);
    spec.page = std::move(page);
    spec.kind = kind;
    return spec;
}

// The main window in the recording layer, every window's events going to `handler`.
inline void open_main_window(gui::FakeGui& gui, gui::WindowEventHandler handler) {
    ASSERT_TRUE(gui.create_window(window_spec("main", "index.html")));
    gui.set_window_event_handler(std::move(handler));
}

class RecordingEvents final : public EventSink {
  public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, Json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Json> payloads(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<Json> found;
        for (const auto& [event, payload] : events_) {
            if (event == name) {
                found.push_back(payload);
            }
        }
        return found;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events_;
};

class RecordingLauncher final : public PowerLauncher {
  public:
    void start(std::span<const std::string> argv) noexcept override {
        std::lock_guard lock(mutex_);
        started_.emplace_back(argv.begin(), argv.end());
    }
    std::vector<std::vector<std::string>> started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> started_;
};

class EventsFixture : public core::testing::ManagerFixture {
  protected:
    // Opens the manager; downloads added later run only once start_queue is called.
    core::DownloadManager& open_shell() {
        core::DownloadManager& manager = open_ok();
        return manager;
    }

    // Adds the links, pumps the queue (no schedule ticker sleeps on the clock) and waits until all of them run in the scripted engine.
    std::vector<base::Uuid> add_running(const std::vector<std::string>& urls) {
        std::vector<base::Uuid> ids;
        const std::size_t before = engine_.started();
        for (const auto& url : urls) {
            ids.push_back(add(url));
        }
        core::pump_queue(*manager_);
        EXPECT_TRUE(engine_.wait_started(before + urls.size()));
        return ids;
    }

    void set_app(std::string_view key, std::optional<std::string_view> value) {
        ASSERT_TRUE(core::set_app_setting(*manager_, key, value));
    }
    std::optional<std::string> app_setting(std::string_view key) {
        auto value = core::get_app_setting(*manager_, key);
        EXPECT_TRUE(value);
        return value ? *value : std::nullopt;
    }

    RecordingEvents events_;
    RecordingLauncher launcher_;
};

}  // namespace quillo::desktop::shell::testing
