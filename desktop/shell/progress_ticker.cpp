/*
 * Samples the running downloads and turns them into the periodic progress payload. sample_running
 * copies the running ids under the map's lock, then reads each one's row and live counters outside
 * it; SpeedSamples::sample smooths each rate against the previous pass and replaces its memory;
 * ProgressTicker::tick, serialized by its mutex, starts the queue on its first pass and then
 * chains the two and emits the result.
 */
#include "desktop/shell/progress_ticker.h"

#include <algorithm>
#include <string>
#include <utility>

namespace quillo::desktop::shell {

std::expected<std::vector<RunningSample>, core::ManagerError> sample_running(
    core::DownloadManager& manager) {
    std::vector<base::Uuid> ids;
    {
        // Only the ids are copied under the lock, so the store reads below never hold
        // running_map's mutex; a download may therefore end before its row is read.
        std::lock_guard lock(manager.running_map.mutex);
        ids.reserve(manager.running_map.entries.size());
        for (const auto& [id, entry] : manager.running_map.entries) {
            ids.push_back(id);
        }
    }
    // The list's order is created_at descending, then the id's text; the bytes of an id
    // compare as its lower-case hexadecimal text does.
    std::vector<std::pair<std::int64_t, base::Uuid>> ordered;
    ordered.reserve(ids.size());
    for (const base::Uuid& id : ids) {
        auto row = manager.store->get_download(id);
        // One failed store read discards the whole sample, and that tick emits nothing.
        if (!row) {
            return std::unexpected(core::ManagerError(row.error()));
        }
        // A row that no longer exists leaves that id out.
        if (row->has_value()) {
            ordered.emplace_back((*row)->created_at, id);
        }
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        // Example: created_at 200 sorts before 100; two equal times fall back to the id, smaller
        // first.
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<RunningSample> running;
    running.reserve(ordered.size());
    for (const auto& [created_at, id] : ordered) {
        // A download that has no live progress any more is dropped here too.
        if (auto progress = core::live_progress(manager, id)) {
            running.push_back({id, *progress});
        }
    }
    return running;
}

Json SpeedSamples::sample(const std::vector<RunningSample>& running,
                          base::Clock::SteadyTime now) {
    // Built fresh each pass and swapped in at the end, so an id missing from `running` loses its
    // memory and starts again at speed 0 when seen later.
    std::map<base::Uuid, Last> next;
    Json items = Json::array();
    double total_speed = 0.0;
    for (const RunningSample& s : running) {
        const std::uint64_t received = s.progress.received;
        double speed = 0.0;
        // A first sighting counts as growth now, so a new download is not taken as stalled at
        // once.
        base::Clock::SteadyTime grew_at = now;
        if (auto it = samples_.find(s.id); it != samples_.end()) {
            const Last& last = it->second;
            const double elapsed =
                std::max(0.0, std::chrono::duration<double>(now - last.at).count());
            const double delta =
                received >= last.received ? static_cast<double>(received - last.received) : 0.0;
            // Example: last speed 1000 B/s, then 600 bytes in 0.25 s give a rate of 2400, so 1000
            // + 0.12 × 1400 = 1168. The 1 ms floor keeps two samples at the same instant from
            // dividing by zero.
            speed = last.speed + speed_weight * (delta / std::max(elapsed, 0.001) - last.speed);
            // Only an unchanged or smaller count keeps the old growth time; any increase moves it
            // to now.
            if (received <= last.received) {
                grew_at = last.grew_at;
            }
        }
        // The zero is also stored, so the average climbs from 0 when bytes come again.
        if (s.progress.waiting_until || now - grew_at >= stalled_after) {
            speed = 0.0;
        }
        next.insert_or_assign(s.id, Last{received, now, speed, grew_at});
        Json item = Json::object();
        item["id"] = s.id.to_string();
        // Byte counts go out as decimal text, not as JSON numbers.
        item["received"] = std::to_string(received);
        item["total"] = s.progress.total ? Json(std::to_string(*s.progress.total)) : Json(nullptr);
        item["speed"] = speed;
        item["workers"] = s.progress.workers;
        item["http3"] = s.progress.http3;
        item["waitingUntil"] =
            s.progress.waiting_until ? Json(*s.progress.waiting_until) : Json(nullptr);
        items.push_back(std::move(item));
        total_speed += speed;
    }
    samples_ = std::move(next);
    Json payload = Json::object();
    const std::size_t active = items.size();
    payload["items"] = std::move(items);
    payload["totalSpeed"] = total_speed;
    payload["active"] = active;
    return payload;
}

ProgressTicker::ProgressTicker(std::shared_ptr<core::DownloadManager> manager, EventSink& events,
                               runtime::TimerService& timers,
                               std::function<void()> on_first_pass)
    : manager_(std::move(manager)),
      events_(events),
      clock_(timers.clock()),
      on_first_pass_(std::move(on_first_pass)),
      timers_(timers) {}

// The timer's callback captures this; it is cancelled before any member is destroyed.
ProgressTicker::~ProgressTicker() { timer_.cancel(); }

void ProgressTicker::start() {
    // exchange lets only the first call arm the timer, even when several threads call at once.
    if (started_.exchange(true)) {
        return;
    }
    timer_ = timers_.every(progress_period, [this] { tick(); }, true);
}

void ProgressTicker::tick() {
    // Keeps a timer tick and a direct call apart, since first_pass_done_ and samples_ have no lock
    // of their own.
    std::lock_guard lock(tick_mutex_);
    try {
        // Set before the calls, so a start_queue or hook that throws is not tried again on later
        // ticks.
        if (!first_pass_done_) {
            first_pass_done_ = true;
            core::start_queue(*manager_);
            if (on_first_pass_) {
                on_first_pass_();
            }
        }
        auto running = sample_running(*manager_);
        if (running) {
            // On a store error the sample memory stays as the pass before left it.
            events_.emit(event_download_progress, samples_.sample(*running, clock_.steady_now()));
        }
    } catch (...) {
        // A tick that could not build its payload (out of memory) is skipped; the next one
        // samples afresh.
    }
    // Counted outside the try, so passes that threw or emitted nothing count too.
    ticks_.fetch_add(1);
}

}  // namespace quillo::desktop::shell
