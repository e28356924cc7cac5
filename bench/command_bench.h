#pragma once
// What the command benchmarks share: a store filled with downloads as a long-used one holds
// them, calls through the dispatch waited for, and timed runs with their median and slowest.

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "bench/idle_runner.h"
#include "core/manager.h"
#include "core/queue.h"
#include "desktop/commands/dispatch.h"
#include "platform/protect.h"
#include "store/store.h"

namespace quillo::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (the pool's threads included), in milliseconds: on a shared
// machine the wall time of a run also counts the time other programs held the cores.
inline double process_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Samples {
    std::vector<double> wall;
    std::vector<double> cpu;
};

inline double median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline void report(const char* what, Samples samples) {
    const double wall = median(samples.wall);
    const double cpu = median(samples.cpu);
    std::printf("%-52s median %9.3f ms (cpu %9.3f ms)   max %9.3f ms   (%zu runs)\n", what, wall,
                cpu, samples.wall.back(), samples.wall.size());
}

inline Samples time_runs(int runs, const std::function<bool()>& body) {
    Samples samples;
    for (int i = 0; i < runs; ++i) {
        const double cpu_start = process_cpu_ms();
        const auto start = Clock::now();
        if (!body()) {
            std::fprintf(stderr, "run failed\n");
            std::exit(1);
        }
        samples.wall.push_back(ms_since(start));
        samples.cpu.push_back(process_cpu_ms() - cpu_start);
    }
    return samples;
}

inline void fail(const char* what, const char* detail = "") {
    std::fprintf(stderr, "%s %s\n", what, detail);
    std::exit(1);
}

// Rows as a long-used store holds them: a third finished (final path, digest), a third
// stopped part-way with a reason, a third waiting; every one with a size. Written in one
// transaction behind the store's back, which is only a quicker way to fill the table.
inline void seed(const std::filesystem::path& database, const std::filesystem::path& folder,
                 int count) {
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) fail("open for seeding");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO downloads (id, url, dest_dir, state, reason, name, final_path, "
                       "total_bytes, durable_bytes, actual_sha256, priority, created_at, "
                       "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, ?11, ?11)",
                       -1, &insert, nullptr);
    const std::string dir = folder.string();
    for (int i = 0; i < count; ++i) {
        const std::string id = base::Uuid::random_v4().to_string();
        const std::string name = "file-" + std::to_string(i) + ".bin";
        const std::string url = "https://mirror-" + std::to_string(i % 17) +
                                ".example.org/releases/v" + std::to_string(i % 40) + "/" + name;
        const int kind = i % 3;
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, dir.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, kind == 0 ? "completed" : kind == 1 ? "paused" : "failed", -1,
                          SQLITE_STATIC);
        if (kind == 0) {
            sqlite3_bind_null(insert, 5);
        } else {
            sqlite3_bind_text(insert, 5, kind == 1 ? "Paused" : "server answered 503", -1,
                              SQLITE_STATIC);
        }
        sqlite3_bind_text(insert, 6, name.c_str(), -1, SQLITE_TRANSIENT);
        if (kind == 0) {
            const std::string final_path = dir + "/" + name;
            sqlite3_bind_text(insert, 7, final_path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 10,
                              "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                              -1, SQLITE_STATIC);
        } else {
            sqlite3_bind_null(insert, 7);
            sqlite3_bind_null(insert, 10);
        }
        sqlite3_bind_int64(insert, 8, 700'000'000 + i);
        sqlite3_bind_int64(insert, 9, kind == 0 ? 700'000'000 + i : 123'456'789);
        sqlite3_bind_int64(insert, 11, 1'700'000'000'000 + i * 1000LL);
        if (sqlite3_step(insert) != SQLITE_DONE) fail("seed insert", sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("seed commit");
    sqlite3_close(db);
}

// One call through the dispatch, waited for.
inline desktop::commands::CommandAnswer call(
    const std::shared_ptr<const desktop::commands::CommandContext>& context, std::string name,
    desktop::Json args) {
    std::promise<desktop::commands::CommandAnswer> answered;
    auto answer = answered.get_future();
    desktop::commands::dispatch_invoke(
        context, {std::move(name), std::move(args), [&answered](desktop::commands::CommandAnswer a) {
                      answered.set_value(std::move(a));
                  }});
    return answer.get();
}

class FixedDownloads final : public desktop::commands::PathResolver {
  public:
    explicit FixedDownloads(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::optional<std::filesystem::path> downloads_folder() const override { return folder_; }
    std::expected<std::filesystem::path, std::string> resource_folder() const override {
        return folder_;
    }

  private:
    std::filesystem::path folder_;
};

// A fresh folder under $TMPDIR (default /tmp), removed at the end, with a store of `count`
// downloads, its manager (a download that starts runs until it is stopped, fetching nothing)
// and the commands' context over both lanes.
class CommandBench {
  public:
    explicit CommandBench(int count) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/bench-commands-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
        dir = pattern;
        downloads = dir / "Downloads";
        std::filesystem::create_directories(downloads);
        const std::filesystem::path database = dir / "quillo.db";
        {
            // Creates the file at the current schema.
            auto created = store::open_store(database);
            if (!created) fail("create store");
        }
        seed(database, downloads, count);

        core::ManagerEnvironment env;
        env.protector = std::make_shared<platform::KeyFileProtector>(dir);
        env.runner = idle_runner;
        auto opened = core::open_manager(database, {}, env);
        if (!opened) fail("open manager", core::manager_error_text(opened.error()).c_str());
        manager = std::move(*opened);
        core::start_queue(*manager);

        auto made = std::make_shared<desktop::commands::CommandContext>();
        made->pool = &pool;
        made->long_lane = &long_lane;
        made->app = std::make_shared<desktop::AppState>();
        made->app->manager = manager;
        made->paths = std::make_shared<FixedDownloads>(downloads);
        context = made;
    }
    ~CommandBench() {
        context.reset();
        long_lane.close();
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    CommandBench(const CommandBench&) = delete;
    CommandBench& operator=(const CommandBench&) = delete;

    std::filesystem::path dir;
    std::filesystem::path downloads;
    std::shared_ptr<core::DownloadManager> manager;
    // Declared after the manager: closed first, so no call outlives what it uses.
    runtime::ThreadPool pool{4};
    runtime::LongLane long_lane;
    std::shared_ptr<desktop::commands::CommandContext> context;
};

}  // namespace quillo::bench
