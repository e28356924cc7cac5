// quillo-bench-fetch: downloads one URL into a folder through the real engine, for the kill -9
// test and the peer benchmark. Not a product feature.
//
//     quillo-bench-fetch URL FOLDER [--store PATH] [--workers N] [--fixed] [--ca-file PEM]
//                       [--die-after finalizing|link|remove|sync]
//
// Progress is kept in a store (a temporary one, removed at the end, unless --store names one);
// run again on the same store and folder, it first repairs what an interrupted run left with
// the manager's own start-up recovery, then resumes from the saved plan (or reports the file
// the recovery found finished), and when the server's file changed it forgets the plan and
// starts over, as a restart does. --ca-file trusts one more certificate authority (a loopback
// server's own) beside the system's. --die-after kills the program with SIGKILL right after
// that step of the finish (the finalization record, the hard link, the removal of the partial
// name, the folder sync after the move), for the kill test. Lines on stdout:
//     plan <total> <segments> <durable>          the plan was saved
//     checkpoint <durable> <elapsed ms>          a checkpoint was stored
//     restart <reason>                           the saved plan could not be resumed
//     progress <received> <total> <workers> <elapsed ms>   every 100 ms
//     tail <seconds>                             how long the last 5 % of the bytes took
//     done <path> <sha256> <seconds>
// Exit status 0 on success, 1 with the error on stderr.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/manager.h"
#include "core/recovery.h"
#include "engine/download.h"
#include "engine/finish.h"
#include "engine/http.h"
#include "engine/plan.h"
#include "engine/ranges.h"
#include "store/store.h"

namespace {

using namespace quillo;
using Clock = std::chrono::steady_clock;

struct Arguments {
    std::string url;
    std::filesystem::path folder;
    std::optional<std::filesystem::path> store;
    std::optional<std::uint64_t> workers;
    bool fixed = false;
    std::optional<std::filesystem::path> ca_file;
    std::optional<std::string> die_after;
};

[[noreturn]] void usage(std::string_view problem) {
    std::cerr << "quillo-bench-fetch: " << problem << "\n"
              << "usage: quillo-bench-fetch URL FOLDER [--store PATH] [--workers N] [--fixed]"
                 " [--ca-file PEM] [--die-after finalizing|link|remove|sync]\n";
    std::exit(2);
}

Arguments parse_arguments(int argc, char** argv) {
    Arguments args;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) {
                usage(std::string(arg) + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--store") {
            args.store = std::filesystem::path(value());
        } else if (arg == "--workers") {
            const std::string_view text = value();
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (ec != std::errc{} || end != text.data() + text.size()) {
                usage("--workers needs a number");
            }
            args.workers = n;
        } else if (arg == "--ca-file") {
            args.ca_file = std::filesystem::path(value());
        } else if (arg == "--die-after") {
            const std::string_view point = value();
            if (point != "finalizing" && point != "link" && point != "remove" && point != "sync") {
                usage("--die-after takes finalizing, link, remove or sync");
            }
            args.die_after = std::string(point);
        } else if (arg == "--fixed") {
            args.fixed = true;
        } else if (positional == 0) {
            args.url = arg;
            ++positional;
        } else if (positional == 1) {
            args.folder = std::filesystem::absolute(arg);
            ++positional;
        } else {
            usage("too many arguments");
        }
    }
    if (positional != 2) {
        usage("URL and FOLDER are required");
    }
    return args;
}

std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Lines from several threads must not interleave.
std::mutex output_mutex;
template <class... T>
void say(const T&... parts) {
    std::lock_guard lock(output_mutex);
    ((std::cout << parts), ...);
    std::cout << std::endl;
}

[[noreturn]] void die() {
    std::cout.flush();
    ::kill(::getpid(), SIGKILL);
    std::abort();
}

// The system's file system, which kills the program right after the chosen step of the move to
// the final name (a link, the removal of the partial name, the folder sync after the move).
class DyingFileSystem final : public platform::FileSystem {
  public:
    explicit DyingFileSystem(std::optional<std::string> point) : point_(std::move(point)) {}

    platform::IoResult<std::unique_ptr<platform::File>> create_new(
        const std::filesystem::path& p) override {
        return inner_.create_new(p);
    }
    platform::IoResult<std::unique_ptr<platform::File>> open_existing(
        const std::filesystem::path& p) override {
        return inner_.open_existing(p);
    }
    platform::IoResult<std::unique_ptr<platform::File>> open_read(
        const std::filesystem::path& p) override {
        return inner_.open_read(p);
    }
    platform::IoResult<void> link(const std::filesystem::path& a,
                                  const std::filesystem::path& b) override {
        return after("link", inner_.link(a, b), true);
    }
    platform::IoResult<void> rename_no_replace(const std::filesystem::path& a,
                                               const std::filesystem::path& b) override {
        return after("link", inner_.rename_no_replace(a, b), true);
    }
    platform::IoResult<void> remove(const std::filesystem::path& p) override {
        return after("remove", inner_.remove(p), false);
    }
    platform::IoResult<void> sync_folder(const std::filesystem::path& p) override {
        return after("sync", inner_.sync_folder(p), false);
    }
    bool exists(const std::filesystem::path& p) override { return inner_.exists(p); }
    bool is_directory(const std::filesystem::path& p) override { return inner_.is_directory(p); }
    platform::IoResult<platform::PathStatus> status(const std::filesystem::path& p) override {
        return inner_.status(p);
    }
    platform::IoResult<void> set_xattr(const std::filesystem::path& p, const std::string& n,
                                       std::string_view v) override {
        return inner_.set_xattr(p, n, v);
    }
    platform::IoResult<std::string> get_xattr(const std::filesystem::path& p,
                                              const std::string& n) override {
        return inner_.get_xattr(p, n);
    }

  private:
    // Only the finish's steps count: the partial file's creation syncs the folder too.
    platform::IoResult<void> after(std::string_view step, platform::IoResult<void> result,
                                   bool moves) {
        if (result && moves) {
            moved_ = true;
        }
        if (result && moved_ && point_ == step) {
            die();
        }
        return result;
    }

    platform::FileSystem& inner_ = platform::system_file_system();
    std::optional<std::string> point_;
    std::atomic<bool> moved_{false};
};

// The manager's sink, reduced to the store calls: plan, checkpoints, start of finalization.
class StoreSink final : public engine::DownloadSink {
  public:
    StoreSink(store::Store& store, base::Uuid id, Clock::time_point started, bool die_finalizing)
        : store_(store), id_(id), started_(started), die_finalizing_(die_finalizing) {}

    std::expected<void, engine::IoError> persist_plan(const engine::DownloadPlan& plan) override {
        partial_ = plan.partial_path;
        auto saved = store_.save_plan(
            id_, store::PlanRecord{plan.name, plan.final_url, plan.partial_path, plan.total_bytes,
                                   plan.strong_etag, plan.segments});
        if (!saved) {
            return std::unexpected(engine::IoError{store::store_error_text(saved.error())});
        }
        say("plan ", plan.total_bytes.value_or(0), " ", plan.segments.size(), " ",
            engine::durable_bytes(plan));
        return {};
    }

    std::expected<void, engine::IoError> persist_progress(
        const std::vector<store::Segment>& segments) override {
        auto saved = store_.save_progress(id_, segments);
        if (!saved) {
            return std::unexpected(engine::IoError{store::store_error_text(saved.error())});
        }
        std::uint64_t durable = 0;
        for (const store::Segment& s : segments) {
            durable += s.durable_offset - s.start;
        }
        say("checkpoint ", durable, " ", elapsed_ms(started_));
        return {};
    }

    std::expected<void, engine::IoError> persist_finalizing(
        const std::filesystem::path& final_path) override {
        auto saved = store_.begin_finalization(id_, partial_, final_path);
        if (!saved) {
            return std::unexpected(engine::IoError{store::store_error_text(saved.error())});
        }
        if (die_finalizing_) {
            die();
        }
        return {};
    }

  private:
    store::Store& store_;
    base::Uuid id_;
    Clock::time_point started_;
    bool die_finalizing_;
    std::filesystem::path partial_;
};

// The download of this URL into this folder, made on the first run.
std::expected<store::DownloadRecord, std::string> find_or_add(store::Store& store,
                                                              const Arguments& args) {
    auto rows = store.list_download_rows();
    if (!rows) {
        return std::unexpected(store::store_error_text(rows.error()));
    }
    for (store::DownloadRecord& row : *rows) {
        if (row.url == args.url && row.dest_dir == args.folder) {
            return std::move(row);
        }
    }
    auto added = store.insert_download(
        store::NewDownload{.url = args.url, .dest_dir = args.folder, .max_workers = args.workers});
    if (!added) {
        return std::unexpected(store::store_error_text(added.error()));
    }
    return *added;
}

// Prints progress every 100 ms and notes when 95 % of the bytes were in.
class Reporter {
  public:
    Reporter(std::shared_ptr<engine::TransferProgress> progress, Clock::time_point started)
        : progress_(std::move(progress)),
          started_(started),
          thread_([this](std::stop_token stop) { run(stop); }) {}

    ~Reporter() {
        thread_.request_stop();
        thread_.join();
    }

    std::optional<Clock::time_point> at_95() const {
        std::lock_guard lock(mutex_);
        return at_95_;
    }

  private:
    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            const std::uint64_t received = progress_->received.load(std::memory_order_relaxed);
            const auto total = progress_->known_total();
            if (total && !at_95_ && received * 100 >= *total * 95) {
                at_95_ = Clock::now();
            }
            say("progress ", received, " ", total.value_or(0), " ",
                progress_->workers.load(std::memory_order_relaxed), " ", elapsed_ms(started_));
            wake_.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
        }
    }

    std::shared_ptr<engine::TransferProgress> progress_;
    Clock::time_point started_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::optional<Clock::time_point> at_95_;
    std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const Arguments args = parse_arguments(argc, argv);
    const Clock::time_point started = Clock::now();

    std::filesystem::path store_path;
    bool temporary_store = false;
    if (args.store) {
        store_path = *args.store;
    } else {
        store_path = std::filesystem::temp_directory_path() /
                     ("quillo-bench-" + std::to_string(::getpid()) + ".db");
        temporary_store = true;
    }
    auto opened = store::open_store(store_path);
    if (!opened) {
        std::cerr << "quillo-bench-fetch: " << store::store_error_text(opened.error()) << "\n";
        return 1;
    }
    store::Store& db = **opened;
    auto record = find_or_add(db, args);
    if (!record) {
        std::cerr << "quillo-bench-fetch: " << record.error() << "\n";
        return 1;
    }
    auto fail = [](std::string_view what) {
        std::cerr << "quillo-bench-fetch: " << what << "\n";
        return 1;
    };
    DyingFileSystem files(args.die_after);
    // What an interrupted run left is repaired as the manager's start repairs it: a move to the
    // final name that was done is recorded completed, never fetched into a second copy.
    if (auto recovered = core::recover_downloads(db, files); !recovered) {
        return fail(core::manager_error_text(recovered.error()));
    }
    if (auto reread = db.get_download(record->id); !reread || !*reread) {
        return fail(reread ? "the download's row is gone" : store::store_error_text(reread.error()));
    } else {
        record = std::move(**reread);
    }
    if (record->state == store::DownloadState::Completed && record->final_path) {
        std::string sha256 = record->actual_sha256.value_or("");
        if (sha256.empty()) {
            auto digest = engine::hash_file(*record->final_path);
            if (!digest) {
                return fail(digest.error().message);
            }
            sha256 = digest->sha256;
        }
        say("done ", record->final_path->string(), " ", sha256, " ",
            std::chrono::duration<double>(Clock::now() - started).count());
        return 0;
    }
    // Marked as the manager marks a start, so that the next recovery knows it was running.
    if (auto marked = db.set_state(record->id, store::DownloadState::Downloading, std::nullopt);
        !marked) {
        return fail(store::store_error_text(marked.error()));
    }

    auto created = engine::create_engine(engine::EngineConfig{},
                                         engine::ClientSettings{.extra_ca_file = args.ca_file});
    if (!created) {
        std::cerr << "quillo-bench-fetch: " << engine::format_download_error(created.error())
                  << "\n";
        return 1;
    }
    auto engine = std::make_shared<const engine::Engine>(*std::move(created));

    auto sink = std::make_shared<StoreSink>(db, record->id, started,
                                            args.die_after == std::optional<std::string>("finalizing"));
    std::optional<Clock::time_point> at_95;
    std::expected<engine::DownloadOutcome, engine::DownloadError> outcome =
        std::unexpected(engine::DownloadError::Canceled{});
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto saved = db.load_saved_plan(record->id);
        if (!saved) {
            std::cerr << "quillo-bench-fetch: " << store::store_error_text(saved.error()) << "\n";
            return 1;
        }
        engine::DownloadJob job{.url = args.url,
                                .dest_dir = args.folder,
                                .max_workers = args.workers,
                                .adaptive = args.fixed ? std::optional(false) : std::nullopt};
        if (*saved && core::is_usable_plan(**saved)) {
            job.saved_plan = **saved;
        } else if (*saved) {
            // As the queue pump does: a plan that cannot be resumed goes with its partial file.
            core::remove_partial_file(files, (*saved)->partial_path);
            if (auto reset = db.reset_download(record->id); !reset) {
                return fail(store::store_error_text(reset.error()));
            }
            saved->reset();
        }
        auto progress = std::make_shared<engine::TransferProgress>();
        {
            Reporter reporter(progress, started);
            outcome = engine::run_download(engine, std::move(job), sink, progress,
                                           runtime::CancellationToken{},
                                           engine::RunEnvironment{.fs = &files});
            at_95 = reporter.at_95();
        }
        const bool refused =
            !outcome && (outcome.error().is<engine::DownloadError::RepresentationChanged>() ||
                         outcome.error().is<engine::DownloadError::ResumeUnavailable>());
        if (!refused || !*saved) {
            break;
        }
        // The manager's rule: a plan that cannot be resumed is forgotten with its partial file,
        // and the download starts over.
        say("restart ", engine::format_download_error(outcome.error()));
        core::remove_partial_file(files, (*saved)->partial_path);
        if (auto reset = db.reset_download(record->id); !reset) {
            std::cerr << "quillo-bench-fetch: " << store::store_error_text(reset.error()) << "\n";
            return 1;
        }
    }
    if (!outcome) {
        const std::string text = engine::format_download_error(outcome.error());
        (void)db.set_state(record->id, store::DownloadState::Failed, text);
        return fail(text);
    }
    if (auto done = db.finish_download(record->id, outcome->final_path, outcome->sha256); !done) {
        std::cerr << "quillo-bench-fetch: " << store::store_error_text(done.error()) << "\n";
        return 1;
    }
    const Clock::time_point finished = Clock::now();
    if (at_95) {
        say("tail ", std::chrono::duration<double>(finished - *at_95).count());
    }
    say("done ", outcome->final_path.string(), " ", outcome->sha256.value_or(""), " ",
        std::chrono::duration<double>(finished - started).count());
    opened->reset();
    if (temporary_store) {
        std::error_code ignored;
        std::filesystem::remove(store_path, ignored);
    }
    return 0;
}
