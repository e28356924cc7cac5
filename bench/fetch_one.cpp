// quillo-bench-fetch: downloads one URL into a folder through the real engine, for the kill -9
// test and the peer benchmark. Not a product feature.
//
//     quillo-bench-fetch URL FOLDER [--store PATH] [--workers N] [--fixed] [--ca-file PEM]
//
// Progress is kept in a store (a temporary one, removed at the end, unless --store names one);
// run again on the same store and folder, it resumes from the saved plan, and when the server's
// file changed it forgets the plan and starts over, as the manager does. --ca-file trusts one
// more certificate authority (a loopback server's own) beside the system's. Lines on stdout:
//     plan <total> <segments> <durable>          the plan was saved
//     checkpoint <durable> <elapsed ms>          a checkpoint was stored
//     restart <reason>                           the saved plan could not be resumed
//     progress <received> <total> <workers> <elapsed ms>   every 100 ms
//     tail <seconds>                             how long the last 5 % of the bytes took
//     done <path> <sha256> <seconds>
// Exit status 0 on success, 1 with the error on stderr.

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

#include "engine/download.h"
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
};

[[noreturn]] void usage(std::string_view problem) {
    std::cerr << "quillo-bench-fetch: " << problem << "\n"
              << "usage: quillo-bench-fetch URL FOLDER [--store PATH] [--workers N] [--fixed]"
                 " [--ca-file PEM]\n";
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

// The manager's sink, reduced to the store calls: plan, checkpoints, start of finalization.
class StoreSink final : public engine::DownloadSink {
  public:
    StoreSink(store::Store& store, base::Uuid id, Clock::time_point started)
        : store_(store), id_(id), started_(started) {}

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
        return {};
    }

  private:
    store::Store& store_;
    base::Uuid id_;
    Clock::time_point started_;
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

// Resumable as the manager judges it: size and validator known, at least one segment.
bool usable(const store::SavedPlan& plan) {
    return plan.total_bytes && plan.strong_etag && !plan.segments.empty();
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

    auto created = engine::create_engine(engine::EngineConfig{},
                                         engine::ClientSettings{.extra_ca_file = args.ca_file});
    if (!created) {
        std::cerr << "quillo-bench-fetch: " << engine::format_download_error(created.error())
                  << "\n";
        return 1;
    }
    auto engine = std::make_shared<const engine::Engine>(*std::move(created));

    auto sink = std::make_shared<StoreSink>(db, record->id, started);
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
        if (*saved && usable(**saved)) {
            job.saved_plan = **saved;
        }
        auto progress = std::make_shared<engine::TransferProgress>();
        {
            Reporter reporter(progress, started);
            outcome = engine::run_download(engine, std::move(job), sink, progress,
                                           runtime::CancellationToken{});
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
        std::error_code ignored;
        std::filesystem::remove((*saved)->partial_path, ignored);
        if (auto reset = db.reset_download(record->id); !reset) {
            std::cerr << "quillo-bench-fetch: " << store::store_error_text(reset.error()) << "\n";
            return 1;
        }
    }
    if (!outcome) {
        std::cerr << "quillo-bench-fetch: " << engine::format_download_error(outcome.error())
                  << "\n";
        return 1;
    }
    if (auto done = db.complete_download(record->id, outcome->final_path, outcome->sha256); !done) {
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
