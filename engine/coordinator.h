#pragma once
// What the range workers of one ranged transfer share: the request inputs (read only), the
// writer's sender, the download's counters and limiter handle, and the scheduler that hands
// out ranges. Made by the transfer; every worker task holds a reference until it ends, and the
// writer's channel closes once the transfer and all workers have let go of it.

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "engine/bandwidth.h"
#include "engine/config.h"
#include "engine/http.h"
#include "engine/progress.h"
#include "engine/ranges.h"
#include "engine/writer.h"
#include "net/http_client.h"
#include "net/url.h"
#include "store/secret.h"

namespace quillo::engine {

// What the plan says of the file, to hold each response against.
struct RangeValidators {
    std::optional<std::string> strong_etag;
    std::optional<std::string> last_modified;
    std::uint64_t total = 0;
    // The probe's gzip_file: a gzip Content-Encoding labels the file's own bytes.
    bool gzip_file = false;
};

struct RangeCoordinator {
    RangeCoordinator(net::Url url_, std::shared_ptr<SegmentTable> table_, const InitialWork& work,
                     std::shared_ptr<TransferProgress> progress_, WriterSender writer_)
        : url(std::move(url_)),
          table(std::move(table_)),
          progress(std::move(progress_)),
          writer(std::move(writer_)),
          scheduler(*table, work.pending, work.initial.size(), progress->workers) {}

    // Request inputs.
    net::Url url;
    std::shared_ptr<const Engine> engine;
    std::shared_ptr<const net::HttpClient> client;
    std::optional<store::SecretRecord> browser_headers;
    RangeValidators validators;
    EngineConfig config;
    // The back-off sleeps on it; tests pass a fake clock.
    const base::Clock* clock = &base::system_clock();

    std::shared_ptr<SegmentTable> table;
    std::shared_ptr<TransferProgress> progress;
    std::shared_ptr<BandwidthHandle> bandwidth;  // none: no limit
    WriterSender writer;
    RangeScheduler scheduler;
};

}  // namespace quillo::engine
