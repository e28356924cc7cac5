/*
 * Test double for DownloadRunner. runner() returns a callable that shares one State with this
 * object, so the test thread can script runs that execute on the manager's threads. Each call
 * records its Run and wakes waiters. It then blocks until finish() posts an outcome for its URL
 * or, unless the URL is stubborn, its token requests a stop. Outcomes are keyed by URL, and each
 * one is consumed by a single run.
 */
#pragma once
// A stand-in for the engine task: every run registers itself and waits until the test finishes
// it with an outcome. By default a cancelled run ends Canceled at once, as the engine does; a
// URL marked stubborn ignores its token (a task that does not stop in time).

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/manager.h"
#include "core/outcome.h"
#include "test/support/sandbox.h"

namespace quillo::core::testing {

class ScriptedRunner {
  public:
    // Holds the call's arguments, with job and sink moved in, so tests can inspect the job, feed
    // the sink or progress, or check the token.
    struct Run {
        engine::DownloadJob job;
        std::shared_ptr<engine::DownloadSink> sink;
        std::shared_ptr<engine::TransferProgress> progress;
        runtime::CancellationToken token;
    };

    DownloadRunner runner() {
        // Captures the shared State by value, so a running task keeps it alive even after this
        // ScriptedRunner is gone.
        return [state = state_](std::shared_ptr<const engine::Engine>, engine::DownloadJob job,
                                std::shared_ptr<engine::DownloadSink> sink,
                                std::shared_ptr<engine::TransferProgress> progress,
                                runtime::CancellationToken token) -> TaskOutcome {
            // Copied before the job is moved into runs, since the URL is still needed as the
            // outcome key.
            const std::string url = job.url;
            std::unique_lock lock(state->mutex);
            state->runs.push_back(Run{std::move(job), std::move(sink), progress, token});
            state->cv.notify_all();
            const bool stubborn = state->stubborn.contains(url);
            // An empty std::stop_token can never be stopped, so a stubborn run waits for finish()
            // alone; others also wake when their token is cancelled.
            state->cv.wait(lock, stubborn ? std::stop_token{} : token.token(),
                           [&] { return state->outcomes.contains(url); });
            if (auto it = state->outcomes.find(url); it != state->outcomes.end()) {
                TaskOutcome outcome = std::move(it->second);
                state->outcomes.erase(it);
                return outcome;
            }
            // Reached only when the wait ended on a stop request with no outcome posted.
            return std::unexpected(engine::DownloadError::Canceled{});
        };
    }

    // Ends the (next) run of `url` with `outcome`.
    void finish(const std::string& url, TaskOutcome outcome) {
        {
            std::lock_guard lock(state_->mutex);
            // An outcome posted before the run starts is returned at once by that run; a second
            // finish() before consumption replaces the first.
            state_->outcomes.insert_or_assign(url, std::move(outcome));
        }
        state_->cv.notify_all();
    }
    void make_stubborn(const std::string& url) {
        std::lock_guard lock(state_->mutex);
        state_->stubborn.insert(url);
    }

    std::size_t started() const {
        std::lock_guard lock(state_->mutex);
        return state_->runs.size();
    }
    bool wait_started(std::size_t n) const {
        return test::wait_for([&] { return started() >= n; });
    }
    Run run(std::size_t index) const {
        std::lock_guard lock(state_->mutex);
        return state_->runs.at(index);
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(state_->mutex);
        std::vector<std::string> urls;
        for (const Run& r : state_->runs) {
            urls.push_back(r.job.url);
        }
        return urls;
    }

  private:
    struct State {
        // Mutable so that the const accessors can lock it.
        mutable std::mutex mutex;
        // The _any variant is the one whose wait accepts a stop_token.
        std::condition_variable_any cv;
        std::vector<Run> runs;
        std::map<std::string, TaskOutcome> outcomes;
        std::set<std::string> stubborn;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillo::core::testing
