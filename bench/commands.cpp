// The page commands with a large list, end to end through the dispatch and its pool:
//   list_downloads with 10,000 downloads in the store (store read, views, JSON text),
//   get_details of a download with a 16-segment plan (view, plan, JSON text),
//   add_downloads of 1,000 links in one call (checks, one insert and one queue pass per link),
//   remove_history of 5,000 downloads in one call (their files deleted, one store transaction),
//   beside 500 of them removed one call each as the page once sent them.
// The list is split into its parts as well (store read, views, JSON text), to show where the
// time goes. Prints the median and the slowest of each. The database lives in a fresh folder
// under $TMPDIR (default /tmp), removed at the end; each added link costs one durable commit,
// so the add figure follows the disk's sync time (run with TMPDIR=/dev/shm to see the rest).
//
//   build/default/bench/bench_commands [downloads]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/command_bench.h"
#include "desktop/commands/downloads.h"

namespace {

using namespace quillo;
using namespace quillo::desktop;
using namespace quillo::bench;

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
    {
        CommandBench bench(count);
        core::DownloadManager& manager = *bench.manager;
        const auto& context = bench.context;
        const std::filesystem::path& downloads = bench.downloads;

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

        // The list's Delete of 5,000 selected rows in one call, their finished files on disk; and
        // one call per row, as the page used to send them, for comparison.
        std::vector<store::DownloadRecord> doomed;
        for (const store::DownloadRecord& row : rows) {
            if (row.id != detailed && doomed.size() < 5500) doomed.push_back(row);
        }
        if (doomed.size() < 5500) fail("too few downloads to delete");
        for (const store::DownloadRecord& row : doomed) {
            if (row.final_path) std::ofstream(*row.final_path) << "done";
        }
        Json many = Json::array();
        for (std::size_t i = 0; i < 5000; ++i) many.push_back(doomed[i].id.to_string());
        report("remove_history, 5000 downloads in one call", time_runs(1, [&] {
                   auto answer = call(context, "remove_history", {{"ids", many}});
                   const auto* kept = std::get_if<commands::JsonText>(&answer);
                   return kept != nullptr && kept->text == "[]";
               }));
        report("remove_history, 500 downloads one call each", time_runs(1, [&] {
                   for (std::size_t i = 5000; i < 5500; ++i) {
                       auto answer =
                           call(context, "remove_history", {{"id", doomed[i].id.to_string()}});
                       if (!std::holds_alternative<commands::JsonText>(answer)) return false;
                   }
                   return true;
               }));
        for (const store::DownloadRecord& row : doomed) {
            if (row.final_path && std::filesystem::exists(*row.final_path)) fail("a file stayed");
        }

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
    return 0;
}
