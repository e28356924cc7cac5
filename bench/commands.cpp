// The page commands with a large list, end to end through the dispatch and its pool:
//   list_downloads with 10,000 downloads in the store (store read, views, JSON text),
//   get_details of a download with a 16-segment plan (view, plan, JSON text),
//   add_downloads of 1,000 links in one call (checks, one insert and one queue pass per link).
// The list is split into its parts as well (store read, views, JSON text), to show where the
// time goes. Prints the median and the slowest of each. The database lives in a fresh folder
// under $TMPDIR (default /tmp), removed at the end; each added link costs one durable commit,
// so the add figure follows the disk's sync time (run with TMPDIR=/dev/shm to see the rest).
//
//   build/default/bench/bench_commands [downloads]

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "bench/idle_runner.h"
#include "core/manager.h"
#include "core/queue.h"
#include "desktop/commands/dispatch.h"
#include "desktop/commands/downloads.h"
#include "platform/protect.h"
#include "store/store.h"

namespace {

using namespace quillo;
using namespace quillo::desktop;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (the pool's threads included), in milliseconds: on a shared
// machine the wall time of a run also counts the time other programs held the cores.
double process_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Samples {
    std::vector<double> wall;
    std::vector<double> cpu;
};

double median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* what, Samples samples) {
    const double wall = median(samples.wall);
    const double cpu = median(samples.cpu);
    std::printf("%-52s median %9.3f ms (cpu %9.3f ms)   max %9.3f ms   (%zu runs)\n", what, wall,
                cpu, samples.wall.back(), samples.wall.size());
}

Samples time_runs(int runs, const std::function<bool()>& body) {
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

void fail(const char* what, const char* detail = "") {
    std::fprintf(stderr, "%s %s\n", what, detail);
    std::exit(1);
}


// Rows as a long-used store holds them: a third finished (final path, digest), a third
// stopped part-way with a reason, a third waiting; every one with a size. Written in one
// transaction behind the store's back, which is only a quicker way to fill the table.
void seed(const std::filesystem::path& database, const std::filesystem::path& folder, int count) {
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
commands::CommandAnswer call(const std::shared_ptr<const commands::CommandContext>& context,
                             std::string name, Json args) {
    std::promise<commands::CommandAnswer> answered;
    auto answer = answered.get_future();
    commands::dispatch_invoke(
        context, {std::move(name), std::move(args),
                  [&answered](commands::CommandAnswer a) { answered.set_value(std::move(a)); }});
    return answer.get();
}

class FixedDownloads final : public commands::PathResolver {
  public:
    explicit FixedDownloads(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::optional<std::filesystem::path> downloads_folder() const override { return folder_; }
    std::expected<std::filesystem::path, std::string> resource_folder() const override {
        return folder_;
    }

  private:
    std::filesystem::path folder_;
};

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/bench-commands-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    const std::filesystem::path database = dir / "quillo.db";
    const std::filesystem::path downloads = dir / "Downloads";
    std::filesystem::create_directories(downloads);

    {
        // Creates the file at the current schema.
        auto created = store::open_store(database);
        if (!created) fail("create store");
    }
    seed(database, downloads, count);

    {
        core::ManagerEnvironment env;
        env.protector = std::make_shared<platform::KeyFileProtector>(dir);
        env.runner = bench::idle_runner;
        auto opened = core::open_manager(database, {}, env);
        if (!opened) fail("open manager", core::manager_error_text(opened.error()).c_str());
        core::DownloadManager& manager = **opened;
        core::start_queue(manager);

        runtime::ThreadPool pool(4);
        auto context = std::make_shared<commands::CommandContext>();
        context->pool = &pool;
        context->app = std::make_shared<AppState>();
        context->app->manager = *opened;
        context->paths = std::make_shared<FixedDownloads>(downloads);

        std::printf("%d downloads in the store\n", count);
        std::size_t text_bytes = 0;
        report("list_downloads (dispatch, store, views, JSON text)", time_runs(30, [&] {
                   auto answer = call(context, "list_downloads", Json::object());
                   const auto* list = std::get_if<commands::JsonText>(&answer);
                   if (list == nullptr) return false;
                   text_bytes = list->text.size();
                   return true;
               }));
        {
            auto answer = call(context, "list_downloads", Json::object());
            if (Json::parse(std::get<commands::JsonText>(answer).text).size() !=
                static_cast<std::size_t>(count)) {
                fail("list_downloads: wrong count");
            }
        }
        std::printf("  (%zu bytes of JSON text)\n", text_bytes);
        report("  the body alone (store read and views)", time_runs(30, [&] {
                   return commands::list_downloads(manager).has_value();
               }));
        std::size_t visited = 0;
        report("  the store read alone (visit_jobs)", time_runs(30, [&] {
                   visited = 0;
                   return core::visit_jobs(manager, [&](const store::DownloadRowView&) {
                              ++visited;
                          }).has_value() &&
                          visited == static_cast<std::size_t>(count);
               }));
        report("  list_jobs (every row as a record), for comparison", time_runs(30, [&] {
                   return core::list_jobs(manager).has_value();
               }));
        std::vector<store::DownloadRecord> rows = *core::list_jobs(manager);

        // One download with a saved 16-segment plan.
        const base::Uuid detailed = rows.at(rows.size() / 2).id;
        store::PlanRecord plan{.name = "detailed.bin",
                               .final_url = "https://bench.test/detailed.bin",
                               .partial_path = downloads / "detailed.bin.x.quillo-part",
                               .total_bytes = 16u << 20,
                               .strong_etag = "\"bench\""};
        for (std::uint64_t s = 0; s < 16; ++s) {
            plan.segments.push_back({s << 20, (s + 1) << 20, (s << 20) + 4096});
        }
        if (!manager.store->save_plan(detailed, plan)) fail("save_plan");
        const Json details_args = {{"id", detailed.to_string()}};
        report("get_details, 16 segments (dispatch, JSON text)", time_runs(1000, [&] {
                   auto answer = call(context, "get_details", details_args);
                   return std::holds_alternative<commands::JsonText>(answer);
               }));
        report("  get_details body alone", time_runs(1000, [&] {
                   return commands::get_details(manager, detailed.to_string()).has_value();
               }));

        Json urls = Json::array();
        for (int i = 0; i < 1000; ++i) {
            urls.push_back("https://bench.test/batch/" + std::to_string(i) + ".iso");
        }
        const Json add_args = {{"request",
                                {{"urls", urls},
                                 {"destDir", downloads.string()},
                                 {"priority", "normal"},
                                 {"startLater", false}}}};
        report("add_downloads, 1000 links in one call", time_runs(3, [&] {
                   auto answer = call(context, "add_downloads", add_args);
                   const auto* ids = std::get_if<commands::JsonText>(&answer);
                   if (ids == nullptr) {
                       if (auto* e = std::get_if<commands::CommandError>(&answer)) {
                           std::fprintf(stderr, "%s\n", e->message.c_str());
                       }
                       return false;
                   }
                   return Json::parse(ids->text).size() == 1000;
               }));
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
