#include "engine/range_transfer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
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
    const StreamLook look{.location = {plan.partial_path, job.fs},
                          .every = job.engine->config.checkpoint_bytes};
    auto writer = spawn_writer(std::move(*file), job.engine->config.writer_queue, std::move(state),
                               job.hasher, look);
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

// After a break, a stream without validators goes on only from a point it can prove: it asks
// again from this many bytes before the break, and goes on when they equal the bytes on disk.
// Anything else shows another file, which is then fetched again from its first byte. A file
// that changed in just the other bytes is not caught, but no other check is left to a client
// that the server gives nothing to compare.
constexpr std::uint64_t kResumeOverlap = 64 * 1024;

// An answer to read the single stream from, and where its body goes in the file: at 0 for the
// whole file, or where the bytes on disk end when it continues them. `head` holds body bytes
// read already, past the overlap.
struct StreamAnswer {
    SlottedResponse source;
    std::uint64_t offset = 0;
    std::string head;
};

// An answer with the whole file: 200, an encoding it may have, and the size the plan knows.
std::expected<void, DownloadError> check_whole_answer(const net::HttpResponse& response,
                                                      const DownloadPlan& plan,
                                                      const ProbeResult& probe) {
    if (response.status() != 200) {
        return std::unexpected(status_error(response));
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
    return {};
}

// The probe's kept 200 answer when it is still there (only on the first pass), else a GET
// without Range.
std::expected<StreamAnswer, DownloadError> whole_answer(TransferJob& job, const DownloadPlan& plan,
                                                        ProbeResult& probe, std::stop_token stop) {
    std::optional<ProbeBody> kept = std::exchange(probe.body, std::nullopt);
    std::expected<SlottedResponse, DownloadError> source =
        kept ? SlottedResponse{std::move(kept->slot), std::move(kept->response)}
             : send_request(*job.engine, client_of(job, probe), probe.final_url,
                            job.browser_headers, std::nullopt, stop);
    if (!source) {
        return std::unexpected(std::move(source.error()));
    }
    if (auto checked = check_whole_answer(source->response, plan, probe); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return StreamAnswer{std::move(*source), 0, {}};
}

// Whether the file holds `bytes` at `offset`.
std::expected<bool, DownloadError> file_holds(platform::File& file, std::uint64_t offset,
                                              std::string_view bytes) {
    std::vector<std::byte> buffer(bytes.size());
    for (std::size_t got = 0; got < buffer.size();) {
        auto read = file.read_at(std::span(buffer).subspan(got), offset + got);
        if (!read) {
            return std::unexpected(io(read.error()));
        }
        if (*read == 0) {
            return false;
        }
        got += *read;
    }
    return std::memcmp(buffer.data(), bytes.data(), bytes.size()) == 0;
}

// The file from kResumeOverlap bytes before `kept` (where the bytes on disk end) when the
// overlap proves that the answer continues them. Nothing when the server shows another file
// (other bytes, another size, a range it cannot serve). A whole-file answer is taken as one.
std::expected<std::optional<StreamAnswer>, DownloadError> resumed_answer(TransferJob& job,
                                                                         const DownloadPlan& plan,
                                                                         const ProbeResult& probe,
                                                                         std::uint64_t kept,
                                                                         std::stop_token stop) {
    const std::uint64_t total = *plan.total_bytes;
    const std::uint64_t from = kept - kResumeOverlap;
    auto source =
        send_request(*job.engine, client_of(job, probe), probe.final_url, job.browser_headers,
                     "bytes=" + std::to_string(from) + "-" + std::to_string(total - 1), stop);
    if (!source) {
        return std::unexpected(std::move(source.error()));
    }
    net::HttpResponse& response = source->response;
    if (response.status() == 200) {
        if (auto checked = check_whole_answer(response, plan, probe); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        return StreamAnswer{std::move(*source), 0, {}};
    }
    if (response.status() == 416) {
        return std::nullopt;  // the file is shorter now
    }
    if (response.status() != 206) {
        return std::unexpected(status_error(response));
    }
    if (auto encoding = check_content_encoding(response, probe.gzip_file); !encoding) {
        return std::unexpected(std::move(encoding.error()));
    }
    const auto range = parse_content_range(response);
    if (!range || range->form != ContentRange::Form::Range || range->start != from ||
        range->total != total || range->end + 1 < kept) {
        return std::nullopt;
    }
    std::string overlap;
    while (overlap.size() < kResumeOverlap) {
        auto chunk = response.next_chunk(stop);
        if (!chunk) {
            return std::unexpected(error_to_string(chunk.error()));
        }
        if (chunk->empty()) {
            return std::unexpected(DownloadError::Truncated{total - kept});
        }
        overlap += *chunk;
    }
    if (auto admitted = wait_for_bandwidth(job.bandwidth, kResumeOverlap, stop); !admitted) {
        return std::unexpected(std::move(admitted.error()));
    }
    std::string head = overlap.substr(kResumeOverlap);
    overlap.resize(kResumeOverlap);
    auto same = file_holds(*plan.file, from, overlap);
    if (!same) {
        return std::unexpected(std::move(same.error()));
    }
    if (!*same) {
        return std::nullopt;
    }
    return StreamAnswer{std::move(*source), kept, std::move(head)};
}

// Sends one piece of the single stream to the writer where the stream stands, `kept`.
std::expected<void, DownloadError> deliver(TransferJob& job, const WriterSender& writer,
                                           std::string piece, std::uint64_t& kept,
                                           std::optional<std::uint64_t> expected,
                                           std::stop_token stop) {
    const std::uint64_t length = piece.size();
    if (length > std::numeric_limits<std::uint64_t>::max() - kept ||
        (expected && kept + length > *expected)) {
        return std::unexpected(
            DownloadError::RepresentationChanged{"server sent more bytes than announced"});
    }
    if (auto admitted = wait_for_bandwidth(job.bandwidth, length, stop); !admitted) {
        return admitted;
    }
    if (auto sent = writer.send({std::move(piece), 0, kept}, stop); !sent) {
        return sent;
    }
    kept += length;
    job.progress->received.fetch_add(length, std::memory_order_relaxed);
    return {};
}

// Reads the answer's body into the file from its offset on, to the end of the body; `kept`
// follows the bytes handed to the writer.
std::expected<void, DownloadError> stream_answer(TransferJob& job, const DownloadPlan& plan,
                                                 StreamAnswer& answer, WriterSender writer,
                                                 std::uint64_t& kept, std::stop_token stop) {
    net::HttpResponse& response = answer.source.response;
    const std::optional<std::uint64_t> expected =
        plan.total_bytes ? plan.total_bytes : response.content_length();
    if (!answer.head.empty()) {
        if (auto delivered =
                deliver(job, writer, std::exchange(answer.head, {}), kept, expected, stop);
            !delivered) {
            return delivered;
        }
    }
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
            failed || end_of_body ? merger.take_rest()
                                  : merger.add(std::move(*chunk), job.clock->steady_now());
        if (piece) {
            if (auto delivered = deliver(job, writer, std::move(*piece), kept, expected, stop);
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
    if (expected && kept < *expected) {
        return std::unexpected(DownloadError::Truncated{*expected - kept});
    }
    if (!expected) {
        job.progress->total.store(kept, std::memory_order_relaxed);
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
    // The bytes on disk from offset 0, all of one file, and the most there ever were.
    std::uint64_t kept = 0;
    std::uint64_t furthest = 0;
    for (std::uint32_t attempt = 0;;) {
        std::expected<void, DownloadError> result = [&]() -> std::expected<void, DownloadError> {
            std::optional<StreamAnswer> answer;
            if (plan.total_bytes && kept >= kResumeOverlap) {
                auto resumed = resumed_answer(job, plan, probe, kept, stop);
                if (!resumed) {
                    return std::unexpected(std::move(resumed.error()));
                }
                answer = std::move(*resumed);
            }
            if (!answer) {
                auto whole = whole_answer(job, plan, probe, stop);
                if (!whole) {
                    return std::unexpected(std::move(whole.error()));
                }
                answer = std::move(*whole);
            }
            if (answer->offset == 0) {
                kept = 0;
                if (auto cut = truncate(job, plan); !cut) {
                    return cut;
                }
            }
            job.progress->received.store(kept, std::memory_order_relaxed);
            auto writer = start_writer(job, plan, std::nullopt);
            if (!writer) {
                return std::unexpected(std::move(writer.error()));
            }
            std::expected<void, DownloadError> streamed =
                stream_answer(job, plan, *answer, writer_sender(*writer), kept, stop);
            if (auto written = finish_writer(*writer); !written) {
                return std::unexpected(std::move(written.error()));
            }
            return streamed;
        }();
        if (result) {
            return result;
        }
        // The count starts again whenever the file got further than ever: a connection that
        // breaks every few MiB still brings the whole file, while a server that shows another
        // file at every answer does not get endless tries.
        attempt = kept > furthest ? 1 : attempt + 1;
        furthest = std::max(furthest, kept);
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
