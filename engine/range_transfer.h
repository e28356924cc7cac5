#pragma once
// Moves a remote file's body into the partial file once the driver has probed the server and
// prepared or checked the plan. Three roads:
// - a known empty file: nothing to do;
// - a plan with segments: range workers fetch them in parallel, steal work by splitting the
//   largest remaining range, and grow or shrink with the adaptive connection count; a server
//   that turns out not to honour ranges makes it start over as one stream;
// - otherwise one stream: a plain GET of the whole body, with its own retries. After a break
//   it goes on only where it can prove that the server still sends the same file (the bytes
//   just before the break equal those on disk), else it starts again from byte 0.
// Every road writes through a writer thread; durable progress is only what that thread
// synced and recorded.
//
// Runs on the download's task; the range workers run on task threads of their own. Cancelling
// the download's token stops every wait at once and the transfer ends with Canceled.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "engine/bandwidth.h"
#include "engine/error.h"
#include "engine/http.h"
#include "engine/plan.h"
#include "engine/prefix_hasher.h"
#include "engine/probe.h"
#include "engine/progress.h"
#include "engine/sink.h"
#include "platform/file.h"
#include "runtime/cancel.h"
#include "store/secret.h"

namespace quillo::engine {

// What the driver hands the transfer besides the plan and the probe.
struct TransferJob {
    // Connections allowed, already clamped to 1..max_connections.
    std::uint64_t workers = 1;
    std::shared_ptr<BandwidthHandle> bandwidth;  // none: no limit
    std::optional<store::SecretRecord> browser_headers;
    std::shared_ptr<const Engine> engine;
    std::shared_ptr<DownloadSink> sink;
    std::shared_ptr<TransferProgress> progress;
    runtime::CancellationToken cancel;
    bool adaptive = false;
    // Steady time for the back-off, the checkpoints and the adaptive count.
    const base::Clock* clock = &base::system_clock();
    // Hashes the partial file as its gap-free prefix grows; none: the driver hashes it after.
    std::shared_ptr<PrefixHasher> hasher;
    // Where the checkpoints look for the partial file (see PartialFileLocation).
    platform::FileSystem* fs = &platform::system_file_system();
};

// Picks the road and runs it, on the probe's client (the engine's default one when the probe
// names none). `plan` may be changed: when ranges are not honoured its segments and ETag are
// cleared and it is saved again before the single stream starts. The first single-stream
// attempt reads the probe's kept 200 body when there is one, and takes it out of `probe`.
[[nodiscard]] std::expected<void, DownloadError> transfer_body(TransferJob& job, DownloadPlan& plan,
                                                               ProbeResult& probe);

// The ranged road alone.
[[nodiscard]] std::expected<void, DownloadError> transfer_ranges(TransferJob& job,
                                                                 DownloadPlan& plan,
                                                                 ProbeResult& probe);

// The whole-body road alone.
[[nodiscard]] std::expected<void, DownloadError> single_stream(TransferJob& job, DownloadPlan& plan,
                                                               ProbeResult& probe);

}  // namespace quillo::engine
