/*
 * A scripted updater and a recording event sink for tests of the update check. FakeUpdaters hands
 * out a factory. Each call of that factory logs "setup", then either fails with the script's setup
 * error or makes a Fake that keeps a reference back to its maker, so every updater it makes reads
 * the current script and writes to one shared call log. hold_check, wait_in_check and
 * release_check share a mutex and condition variable with the Fake's check. A test holds the
 * check, waits until an updater sits inside it, then releases it. RecordingSink logs each emitted
 * event under its own lock.
 */
#pragma once
// A scripted updater for tests of the update check: each step answers what the script says,
// records that it ran, and can be held until the test releases it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/app/events.h"
#include "desktop/updates/updater.h"

namespace quillo::desktop::updates::testing {

// Each field is returned as it stands by the matching step at the moment that step runs. With the
// defaults, check finds no update, download gives three bytes, and install and restart succeed.
struct FakeScript {
    std::optional<std::string> setup_error = std::nullopt;
    std::expected<std::optional<Update>, std::string> check = std::optional<Update>{};
    std::expected<PackageBytes, std::string> download = PackageBytes{1, 2, 3};
    std::expected<void, std::string> install = {};
    std::expected<void, std::string> restart = {};
    // Steps that throw instead of answering.
    bool check_throws = false;
    bool install_throws = false;
};

class FakeUpdaters {
  public:
    // Every Fake reads this when each step runs, so a change made between calls reaches updaters
    // that were already made.
    FakeScript script;
    // Runs inside install, before it answers.
    std::function<void()> on_install;

    // Each call logs "setup" before it looks at setup_error, so setups() counts failed attempts
    // too.
    UpdaterFactory factory() {
        return [this]() -> std::expected<std::unique_ptr<Updater>, std::string> {
            record("setup");
            if (script.setup_error) {
                return std::unexpected(*script.setup_error);
            }
            // The Fake holds a reference to this object, so FakeUpdaters must outlive the factory
            // and every updater the factory makes.
            return std::make_unique<Fake>(*this);
        };
    }

    // The next check waits in the updater until release_check() (at most 30 s).
    void hold_check() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release_check() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Returns true once some check has entered wait_if_held, or false after 10 s. It wakes on the
    // notify that wait_if_held sends after setting in_check_.
    bool wait_in_check() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return in_check_; });
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t setups() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), "setup"));
    }

  private:
    class Fake final : public Updater {
      public:
        explicit Fake(FakeUpdaters& owner) : owner_(owner) {}
        // The call is logged before the hold, so a held check already shows in calls().
        std::expected<std::optional<Update>, std::string> check(std::stop_token) override {
            owner_.record("check");
            owner_.wait_if_held();
            if (owner_.script.check_throws) {
                throw std::runtime_error("boom");
            }
            return owner_.script.check;
        }
        std::expected<PackageBytes, std::string> download(const Update& update,
                                                          std::stop_token) override {
            // Logs the offered version, e.g. "download 0.20.0".
            owner_.record("download " + update.version);
            return owner_.script.download;
        }
        std::expected<void, std::string> install(std::span<const std::uint8_t> package) override {
            // Logs the package size. The default download of three bytes gives "install 3".
            owner_.record("install " + std::to_string(package.size()));
            if (owner_.on_install) {
                owner_.on_install();
            }
            // on_install has already run by this point, so its effects happen even when install
            // throws.
            if (owner_.script.install_throws) {
                throw std::runtime_error("boom");
            }
            return owner_.script.install;
        }
        std::expected<void, std::string> restart(const Succession&, std::stop_token) override {
            owner_.record("restart");
            return owner_.script.restart;
        }

      private:
        FakeUpdaters& owner_;
    };

    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // in_check_ is set and announced under the lock so that wait_in_check can see it. wait_for
    // releases the mutex while it waits, which lets release_check clear held_. After 30 s the
    // check goes on even if it is still held.
    void wait_if_held() {
        std::unique_lock lock(mutex_);
        in_check_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_; });
        in_check_ = false;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    bool held_ = false;
    bool in_check_ = false;
};

// Records every event; a hook sees each update_status payload on the emitting thread.
class RecordingSink final : public EventSink {
  public:
    // Called only for events named "update_status".
    std::function<void(const Json&)> on_status;
    bool throws = false;

    // The event is stored under the lock, but the hook and the throw run outside it. A hook can
    // therefore call events() or count(), and a throwing sink has still logged the event.
    void emit(std::string_view event, const Json& payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(event), payload);
        }
        if (on_status && event == "update_status") {
            on_status(payload);
        }
        if (throws) {
            throw std::runtime_error("window gone");
        }
    }
    std::vector<std::pair<std::string, Json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace quillo::desktop::updates::testing
