#include "engine/range_transfer.h"

#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/adaptive.h"
#include "engine/chunk_merger.h"
#include "engine/coordinator.h"
#include "engine/range_worker.h"
#include "engine/ranges.h"
#include "engine/response_checks.h"
#include "engine/retry.h"
#include "engine/writer.h"
#include "runtime/task_group.h"

namespace quillo::engine {
namespace {

DownloadError io(const platform::IoError& error) {
    return IoError{platform::to_string(error)};
}

using WorkerResult = std::expected<void, DownloadError>;

std::expected<WriterHandle, DownloadError> start_writer(TransferJob& job, DownloadPlan& plan,
                                                        std::optional<SegmentWriterState> state) {
    auto file = plan.file->duplicate();
    if (!file) {
        return std::unexpected(io(file.error()));
    }
    auto writer = spawn_writer(std::move(*file), job.engine->config.writer_queue, std::move(state),
                               job.hasher);
    if (!writer) {
        return std::unexpected(std::move(writer.error()));
    }
    return std::move(*writer);
}

// Cuts the partial file to nothing; what was hashed of it no longer counts.
std::expected<void, DownloadError> truncate(TransferJob& job, DownloadPlan& plan) {
    if (job.hasher) {
        job.hasher->restart();
    }
    if (auto cut = plan.file->set_length(0); !cut) {
        return std::unexpected(io(cut.error()));
    }
    return {};
}

const net::HttpClient& client_of(const TransferJob& job, const ProbeResult& probe) {
    return probe.client ? *probe.client : *job.engine->client;
}

// Sends one piece of the single stream to the writer at the stream's position.
std::expected<void, DownloadError> deliver(TransferJob& job, const WriterSender& writer,
                                           std::string piece, std::uint64_t& received,
                                           std::optional<std::uint64_t> expected,
                                           std::stop_token stop) {
    const std::uint64_t length = piece.size();
    if (length > std::numeric_limits<std::uint64_t>::max() - received ||
        (expected && received + length > *expected)) {
        return std::unexpected(
            DownloadError::RepresentationChanged{"server sent more bytes than announced"});
    }
    if (auto admitted = wait_for_bandwidth(job.bandwidth, length, stop); !admitted) {
        return admitted;
    }
    if (auto sent = writer.send({std::move(piece), 0, received}, stop); !sent) {
        return sent;
    }
    received += length;
    job.progress->received.fetch_add(length, std::memory_order_relaxed);
    return {};
}

// One attempt of the single stream, up to the end of its body.
std::expected<void, DownloadError> stream_body(TransferJob& job, const DownloadPlan& plan,
                                               ProbeResult& probe, WriterSender writer,
                                               std::stop_token stop) {
    // The slot outlives the response, which goes first.
    std::optional<ProbeBody> kept = std::move(probe.body);
    probe.body.reset();
    if (!kept) {
        auto slot = acquire_connection_slot(*job.engine->slots, probe.final_url, stop);
        if (!slot) {
            return std::unexpected(std::move(slot.error()));
        }
        const net::HttpRequest request{
            probe.final_url,
            [&job](const net::Url& url) { return build_request_headers(url, job.browser_headers); },
            std::nullopt};
        auto response = client_of(job, probe).send(request, stop);
        if (!response) {
            return std::unexpected(error_to_string(response.error()));
        }
        kept.emplace(ProbeBody{std::move(*slot), std::move(*response)});
    }
    net::HttpResponse& response = kept->response;
    if (response.status() != 200) {
        return std::unexpected(status_error(static_cast<std::uint16_t>(response.status()),
                                            response.header("Retry-After")));
    }
    if (auto encoding = check_content_encoding(response, probe.gzip_file); !encoding) {
        return encoding;
    }
    const std::optional<std::uint64_t> length = response.content_length();
    if (plan.total_bytes && length && *plan.total_bytes != *length) {
        return std::unexpected(DownloadError::RepresentationChanged{
            "size changed from " + std::to_string(*plan.total_bytes) + " to " +
            std::to_string(*length) + " bytes"});
    }
    const std::optional<std::uint64_t> expected = plan.total_bytes ? plan.total_bytes : length;

    std::uint64_t received = 0;
    ChunkMerger merger;
    for (;;) {
        std::string spare = merger.has_spare() ? merger.take_spare() : writer.spare_buffer();
        auto chunk = response.next_chunk(stop, std::move(spare));
        const bool failed = !chunk;
        if (failed && chunk.error().kind == net::HttpError::Kind::Canceled) {
            return std::unexpected(DownloadError::Canceled{});
        }
        const bool end_of_body = !failed && chunk->empty();
        // Before a failure too: what already arrived is good.
        std::optional<std::string> piece =
            failed || end_of_body ? merger.take_rest() : merger.add(std::move(*chunk));
        if (piece) {
            if (auto delivered = deliver(job, writer, std::move(*piece), received, expected, stop);
                !delivered) {
                return delivered;
            }
        }
        if (failed) {
            return std::unexpected(error_to_string(chunk.error()));
        }
        if (end_of_body) {
            break;
        }
    }
    if (expected && received < *expected) {
        return std::unexpected(DownloadError::Truncated{*expected - received});
    }
    if (!expected) {
        job.progress->total.store(received, std::memory_order_relaxed);
    }
    return {};
}

}  // namespace

std::expected<void, DownloadError> transfer_ranges(TransferJob& job, DownloadPlan& plan,
                                                   ProbeResult& probe) {
    const EngineConfig& config = job.engine->config;
    const base::Clock& clock = *job.clock;
    auto table = std::make_shared<SegmentTable>(plan.segments);

    SegmentWriterState state;
    for (const store::Segment& s : plan.segments) {
        state.cursors.push_back(s.durable_offset);
    }
    state.checkpoint_interval = config.checkpoint_interval;
    state.checkpoint_bytes = config.checkpoint_bytes;
    state.table = table;
    state.sink = job.sink;
    state.clock = job.clock;
    state.hasher = job.hasher;
    state.location = {plan.partial_path, job.fs};
    auto writer = start_writer(job, plan, std::move(state));
    if (!writer) {
        return std::unexpected(std::move(writer.error()));
    }

    const InitialWork work = initial_work(plan.segments, job.workers);
    const std::uint64_t n = work.initial.size();
    const bool adaptive = job.adaptive && plan.total_bytes.value_or(0) >= config.split_min_size;

    auto coordinator = std::make_shared<RangeCoordinator>(probe.final_url, table, work,
                                                          job.progress, writer_sender(*writer));
    coordinator->engine = job.engine;
    coordinator->client = probe.client ? probe.client : job.engine->client;
    coordinator->browser_headers = job.browser_headers;
    coordinator->validators = {plan.strong_etag, probe.last_modified, plan.total_bytes.value_or(0)};
    coordinator->validators.gzip_file = probe.gzip_file;
    coordinator->config = config;
    coordinator->clock = job.clock;
    coordinator->bandwidth = job.bandwidth;
    job.progress->workers.store(n, std::memory_order_relaxed);

    std::optional<DownloadError> first_error;
    {
        // Tasks watch the group's token, a child of the download's: cancelling the download
        // stops them, and the first error stops only this transfer.
        runtime::TaskGroup<WorkerResult> tasks(job.cancel);
        auto spawn = [&](RangeAssignment assignment) {
            tasks.spawn([coordinator, assignment](std::stop_token stop) {
                return range_worker(*coordinator, assignment, std::move(stop));
            });
        };
        for (const RangeAssignment& assignment : work.initial) {
            spawn(assignment);
        }

        AdaptiveWorkers adaptive_state(n, job.workers, adaptive, config.adaptive_period,
                                       config.min_segment, clock.steady_now());
        const auto tick = adaptive_state.tick_interval();
        auto next_tick = clock.steady_now();  // the first tick fires at once
        for (;;) {
            const bool ticking = adaptive_state.enabled() && !first_error;
            if (ticking && clock.steady_now() >= next_tick) {
                const auto waited =
                    std::chrono::nanoseconds(job.bandwidth ? job.bandwidth->waited_nanos() : 0);
                for (const RangeAssignment& added :
                     adapt_workers(adaptive_state, coordinator->scheduler, work.remaining, waited,
                                   clock.steady_now())) {
                    spawn(added);
                }
                next_tick = runtime::deadline_after(clock.steady_now(), tick);
                continue;
            }
            auto finished =
                ticking ? tasks.next_until(clock, next_tick, {}) : tasks.next(std::stop_token{});
            if (!finished) {
                if (finished.error() == runtime::GroupWait::Empty) {
                    break;
                }
                continue;  // time for a tick
            }
            std::optional<DownloadError> error;
            if (!finished->has_value()) {
                error = IoError{finished->error().message};
            } else if (!finished->value()) {
                error = std::move(finished->value().error());
            }
            if (error && !first_error) {
                first_error = std::move(error);
                tasks.cancel();
            }
        }
    }

    const std::uint64_t received = coordinator->scheduler.transfer_received();
    coordinator.reset();  // drops the coordinator's writer sender
    if (auto written = finish_writer(*writer); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (first_error) {
        return std::unexpected(std::move(*first_error));
    }
    if (received != work.remaining) {
        return std::unexpected(
            DownloadError::Truncated{received < work.remaining ? work.remaining - received : 0});
    }
    return {};
}

std::expected<void, DownloadError> single_stream(TransferJob& job, DownloadPlan& plan,
                                                 ProbeResult& probe) {
    const EngineConfig& config = job.engine->config;
    const std::stop_token stop = job.cancel.token();
    for (std::uint32_t attempt = 0;;) {
        std::expected<void, DownloadError> result = [&]() -> std::expected<void, DownloadError> {
            if (auto cut = truncate(job, plan); !cut) {
                return cut;
            }
            job.progress->received.store(0, std::memory_order_relaxed);
            auto writer = start_writer(job, plan, std::nullopt);
            if (!writer) {
                return std::unexpected(std::move(writer.error()));
            }
            std::expected<void, DownloadError> streamed =
                stream_body(job, plan, probe, writer_sender(*writer), stop);
            if (auto written = finish_writer(*writer); !written) {
                return std::unexpected(std::move(written.error()));
            }
            return streamed;
        }();
        if (result) {
            return result;
        }
        attempt += 1;
        const DownloadError& error = result.error();
        if (!is_retryable(error) || attempt >= config.max_attempts) {
            return result;
        }
        if (auto slept = sleep_before_retry(config.retry_base, config.retry_max, attempt, error,
                                            stop, *job.clock, job.progress.get());
            !slept) {
            return std::unexpected(std::move(slept.error()));
        }
    }
}

std::expected<void, DownloadError> transfer_body(TransferJob& job, DownloadPlan& plan,
                                                 ProbeResult& probe) {
    if (plan.total_bytes == std::optional<std::uint64_t>(0)) {
        return {};
    }
    if (plan.total_bytes && !plan.segments.empty()) {
        auto ranged = transfer_ranges(job, plan, probe);
        if (ranged || !ranged.error().is<DownloadError::RangesNotHonored>()) {
            return ranged;
        }
        // The server answered a range with the whole file: start over as one stream, and
        // save a plan that a later run cannot resume. The plan goes first: cut before it, a
        // crash would leave a saved plan whose durable bytes are gone.
        job.progress->received.store(0, std::memory_order_relaxed);
        plan.segments.clear();
        plan.strong_etag.reset();
        if (auto saved = job.sink->persist_plan(plan); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
        if (auto cut = truncate(job, plan); !cut) {
            return cut;
        }
    }
    job.progress->workers.store(1, std::memory_order_relaxed);
    return single_stream(job, plan, probe);
}

}  // namespace quillo::engine
