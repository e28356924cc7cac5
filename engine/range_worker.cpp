#include "engine/range_worker.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/chunk_merger.h"
#include "engine/probe.h"
#include "engine/response_checks.h"
#include "engine/retry.h"
#include "runtime/cancel.h"

namespace quillo::engine {
namespace {

// A validator the server sent in a form we can compare; anything else skips the comparison.
std::optional<std::string_view> comparable(std::optional<std::string_view> value) {
    if (value && is_visible_ascii(*value)) {
        return value;
    }
    return std::nullopt;
}

bool differs(std::optional<std::string_view> sent, const std::optional<std::string>& planned) {
    const auto value = comparable(sent);
    return value && planned && *value != *planned;
}

DownloadError changed(std::string what) {
    return DownloadError::RepresentationChanged{std::move(what)};
}

}  // namespace

std::expected<std::uint64_t, DownloadError> check_range_response(const ResponseHead& head,
                                                                 const RangeValidators& plan,
                                                                 std::uint64_t cursor) {
    if (head.status == 200) {
        if (differs(head.etag, plan.strong_etag)) {
            return std::unexpected(changed("ETag changed"));
        }
        return std::unexpected(DownloadError::RangesNotHonored{});
    }
    if (head.status != 206) {
        return std::unexpected(status_error(head.status, head.retry_after));
    }
    // An unreadable Content-Encoding is ignored, as the probe ignores it.
    if (const auto encoding = comparable(head.content_encoding);
        encoding && !is_accepted_encoding(*encoding, plan.gzip_file)) {
        return std::unexpected(DownloadError::UnsupportedEncoding{std::string(*encoding)});
    }
    if (differs(head.etag, plan.strong_etag)) {
        return std::unexpected(changed("ETag changed"));
    }
    // A strong ETag names the bytes on its own (and If-Range lets the server check it), while
    // a Last-Modified beside it may be the time of each answer, which says nothing of them.
    // Without one, the date is all that can show that this answer comes from the same file as
    // the others.
    if (!plan.strong_etag && plan.last_modified) {
        if (differs(head.last_modified, plan.last_modified)) {
            return std::unexpected(changed("Last-Modified changed"));
        }
        if (!comparable(head.last_modified)) {
            return std::unexpected(changed("no Last-Modified to compare"));
        }
    }
    // Servers may answer from the asked start to the end of the file, or less than asked: the
    // bytes are the file's as long as the start and the total are the asked ones.
    const auto range = parse_content_range_value(head.content_range);
    if (!range || range->form != ContentRange::Form::Range || range->start != cursor ||
        range->total != plan.total || range->end >= plan.total) {
        return std::unexpected(changed("unexpected Content-Range"));
    }
    const std::uint64_t answer_end = range->end + 1;
    // Caught here, the surplus cannot hide behind a chunk that happens to end the range.
    if (head.content_length && *head.content_length > answer_end - cursor) {
        return std::unexpected(changed("server sent more bytes than requested"));
    }
    return answer_end;
}

FailureStep after_failure(const DownloadError& error, std::uint32_t attempts,
                          std::uint32_t max_attempts) {
    FailureStep step;
    if (const auto* http = error.get_if<DownloadError::Http>()) {
        step.throttled = http->status == 429 || http->status == 503;
    }
    const bool exhausted = attempts >= max_attempts;
    const bool retryable = is_retryable(error);
    step.hand_back = retryable && (step.throttled || exhausted);
    step.retry = retryable && !exhausted;
    return step;
}

namespace {

ResponseHead head_of(const net::HttpResponse& response) {
    ResponseHead head;
    head.status = static_cast<std::uint16_t>(response.status());
    head.etag = response.header("ETag");
    head.last_modified = response.header("Last-Modified");
    head.content_encoding = response.header("Content-Encoding");
    head.content_range = response.header("Content-Range");
    head.retry_after = response.header("Retry-After");
    head.content_length = response.content_length();
    return head;
}

// Done: the range is finished. More: this request is answered, the range goes on. Yield: the
// transfer has more workers than it wants.
enum class AttemptEnd { Done, More, Yield };
using AttemptResult = std::expected<AttemptEnd, DownloadError>;

// How often a worker waiting in the end game looks at the others' ranges again.
constexpr std::chrono::milliseconds kTailPoll{250};

// One assignment in progress: the segment and the next byte this worker needs.
class Worker {
  public:
    Worker(RangeCoordinator& c, std::stop_token stop) : c_(c), stop_(std::move(stop)) {}

    std::expected<void, DownloadError> run(RangeAssignment assignment);

  private:
    std::int64_t now() const { return steady_nanos(c_.clock->steady_now()); }
    // Marks the start and the end of a wait on the network, which the end game watches.
    void network_wait() { owner_->waiting_since.store(now(), std::memory_order_relaxed); }
    void network_back() {
        owner_->waiting_since.store(RangeOwner::kNotWaiting, std::memory_order_relaxed);
    }
    // The range was taken away from this worker by another one (not the transfer stopped).
    bool taken_over() const {
        return !stop_.stop_requested() && owner_->abort.stop_requested();
    }
    void measure_attempt();

    // Runs attempts on the assignment until one is done (true), or the worker ends (false:
    // its range was handed back, or an error).
    std::expected<bool, DownloadError> work_on(RangeAssignment assignment);
    AttemptResult attempt();
    AttemptResult read_body(net::HttpResponse& response);
    // Hands one merged piece to the writer; Done when the segment is complete.
    std::expected<std::optional<AttemptEnd>, DownloadError> deliver(std::string data);

    RangeCoordinator& c_;
    std::stop_token stop_;
    // The current assignment's: its network waits end on `net_stop_`, which the transfer's
    // stop also ends; writes and the bandwidth wait end only with the transfer.
    RangeOwner* owner_ = nullptr;
    std::stop_token net_stop_;
    double own_speed_ = 0;  // bytes per second over the last requests, 0 until measured
    std::int64_t measured_nanos_ = 0;
    std::uint64_t measured_bytes_ = 0;
    std::size_t segment_ = 0;
    std::uint64_t cursor_ = 0;
    std::uint64_t request_end_ = 0;
    std::uint64_t answer_end_ = 0;  // where the server's answer ends, which may differ
};

std::expected<void, DownloadError> Worker::run(RangeAssignment assignment) {
    for (;;) {
        auto finished = work_on(assignment);
        if (!finished) {
            return std::unexpected(std::move(finished.error()));
        }
        if (!*finished) {
            return {};
        }
        for (;;) {
            const RangeScheduler::TailView view{c_.clock->steady_now(), own_speed_,
                                                c_.config.tail_stall};
            const RangeScheduler::NextStep step = c_.scheduler.next_step(view);
            if (step.kind == RangeScheduler::NextStep::Kind::Retire) {
                return {};
            }
            if (step.kind == RangeScheduler::NextStep::Kind::Work) {
                assignment = step.assignment;
                break;
            }
            c_.scheduler.wait_for_change(step.generation, kTailPoll, stop_);
            if (stop_.stop_requested()) {
                return {};
            }
        }
    }
}

void Worker::measure_attempt() {
    const std::int64_t started = owner_->attempt_started.exchange(0, std::memory_order_relaxed);
    if (started == 0) {
        return;
    }
    // Over the last few requests together: one short request on a fast link says little, and
    // an old figure should fade once the link changes.
    measured_nanos_ += std::max<std::int64_t>(now() - started, 0);
    measured_bytes_ += owner_->attempt_bytes.load(std::memory_order_relaxed);
    if (measured_nanos_ >= 100'000'000) {
        own_speed_ =
            static_cast<double>(measured_bytes_) * 1e9 / static_cast<double>(measured_nanos_);
    }
    if (measured_nanos_ >= 2'000'000'000) {
        measured_nanos_ /= 2;
        measured_bytes_ /= 2;
    }
}

std::expected<bool, DownloadError> Worker::work_on(RangeAssignment assignment) {
    segment_ = assignment.segment;
    cursor_ = assignment.start;
    RangeOwner owner;
    const runtime::StopLink forward(stop_, owner.abort);
    owner_ = &owner;
    net_stop_ = owner.abort.get_token();
    c_.scheduler.own(segment_, &owner);
    struct Release {
        RangeScheduler& scheduler;
        std::size_t segment;
        const RangeOwner* owner;
        ~Release() { scheduler.release(segment, owner); }
    } release{c_.scheduler, segment_, &owner};
    std::uint32_t attempts = 0;
    for (;;) {
        const std::uint64_t attempt_start = cursor_;
        AttemptResult result = attempt();
        measure_attempt();
        if (result && *result == AttemptEnd::Done) {
            return true;
        }
        if (!result && taken_over()) {
            return true;  // what this worker kept of the range is written
        }
        if (result && *result == AttemptEnd::More) {
            attempts = 0;
            continue;
        }
        if (result) {  // yield
            if (c_.scheduler.return_range(segment_, cursor_, c_.scheduler.worker_limit())) {
                return false;
            }
            continue;  // refused: a fresh request on the same range
        }
        DownloadError error = std::move(result.error());
        attempts = cursor_ != attempt_start ? 1 : attempts + 1;
        const FailureStep step = after_failure(error, attempts, c_.config.max_attempts);
        if (step.throttled) {
            c_.scheduler.mark_throttled();
        }
        if (step.hand_back && c_.scheduler.return_range(segment_, cursor_, 1)) {
            if (step.throttled) {
                c_.scheduler.cap_limit_to_active();
            }
            return false;
        }
        if (!step.retry) {
            return std::unexpected(std::move(error));
        }
        network_wait();
        auto slept = sleep_before_retry(c_.config.retry_base, c_.config.retry_max, attempts, error,
                                        net_stop_, *c_.clock, c_.progress.get());
        network_back();
        if (!slept) {
            if (taken_over()) {
                return true;
            }
            return std::unexpected(std::move(slept.error()));
        }
    }
}

AttemptResult Worker::attempt() {
    if (cursor_ >= c_.scheduler.table().segment_end(segment_)) {
        return AttemptEnd::Done;  // a split took the rest of the segment away
    }
    owner_->attempt_started.store(now(), std::memory_order_relaxed);
    owner_->attempt_bytes.store(0, std::memory_order_relaxed);
    network_wait();
    auto slot = acquire_connection_slot(*c_.engine->slots, c_.url, net_stop_);
    if (!slot) {
        network_back();
        return std::unexpected(std::move(slot.error()));
    }
    // The wait for a slot may have been long.
    SegmentTable& table = c_.scheduler.table();
    if (cursor_ >= table.segment_end(segment_)) {
        return AttemptEnd::Done;
    }
    // Half of what is left, so that a worker that runs out of work can take the other half
    // before this answer gets there, without cutting it short.
    request_end_ = table.request_end(segment_, cursor_, kStealMinimum);

    const std::string range =
        "bytes=" + std::to_string(cursor_) + "-" + std::to_string(request_end_ - 1);
    const net::HttpRequest request{
        c_.url,
        [this, &range](const net::Url& url) {
            net::HttpHeaders headers{{"Range", range}};
            for (auto& header : build_request_headers(url, c_.browser_headers)) {
                headers.push_back(std::move(header));
            }
            if (c_.validators.strong_etag) {
                headers.push_back({"If-Range", *c_.validators.strong_etag});
            }
            return headers;
        },
        std::nullopt};
    auto response = c_.client->send(request, net_stop_);
    network_back();
    if (!response) {
        return std::unexpected(error_to_string(response.error()));
    }
    auto checked = check_range_response(head_of(*response), c_.validators, cursor_);
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    answer_end_ = *checked;
    // The response goes before the slot (declared after it) when the attempt ends.
    return read_body(*response);
}

AttemptResult Worker::read_body(net::HttpResponse& response) {
    ChunkMerger merger;
    for (;;) {
        std::string spare = merger.has_spare() ? merger.take_spare() : c_.writer.spare_buffer();
        network_wait();
        auto chunk = response.next_chunk(net_stop_, std::move(spare));
        network_back();
        if (chunk) {
            owner_->attempt_bytes.fetch_add(chunk->size(), std::memory_order_relaxed);
        }
        const bool failed = !chunk;
        const bool end_of_body = chunk && chunk->empty();
        std::optional<std::string> piece;
        if (failed || end_of_body) {
            // What already arrived is good, also before a failure: keep it.
            if (failed && chunk.error().kind == net::HttpError::Kind::Canceled &&
                !taken_over()) {
                return std::unexpected(DownloadError::Canceled{});
            }
            piece = merger.take_rest();
        } else {
            piece = merger.add(std::move(*chunk), c_.clock->steady_now());
        }
        if (piece) {
            auto delivered = deliver(std::move(*piece));
            if (!delivered) {
                return std::unexpected(std::move(delivered.error()));
            }
            if (*delivered) {
                return **delivered;
            }
        }
        if (failed) {
            return std::unexpected(error_to_string(chunk.error()));
        }
        if (end_of_body) {
            const std::uint64_t end = c_.scheduler.table().segment_end(segment_);
            if (cursor_ < answer_end_ && cursor_ < end) {
                return std::unexpected(DownloadError::Truncated{end - cursor_});
            }
            // A shorter answer than asked is kept; the next request asks for the rest.
            return cursor_ < end ? AttemptEnd::More : AttemptEnd::Done;
        }
    }
}

std::expected<std::optional<AttemptEnd>, DownloadError> Worker::deliver(std::string data) {
    const std::uint64_t length = data.size();
    if (length > std::numeric_limits<std::uint64_t>::max() - cursor_ ||
        cursor_ + length > answer_end_) {
        return std::unexpected(
            DownloadError::RepresentationChanged{"server sent more bytes than requested"});
    }
    const SegmentTable::Claim claim = c_.scheduler.table().claim(segment_, cursor_, length);
    if (claim.take > 0) {
        if (auto admitted = wait_for_bandwidth(c_.bandwidth, claim.take, stop_); !admitted) {
            return std::unexpected(std::move(admitted.error()));
        }
        // Bytes past the segment's end belong to a range that a split gave to another worker.
        data.resize(claim.take);
        if (auto sent = c_.writer.send({std::move(data), segment_, cursor_}, stop_); !sent) {
            return std::unexpected(std::move(sent.error()));
        }
        cursor_ += claim.take;
        c_.scheduler.add_received(claim.take);
        c_.progress->received.fetch_add(claim.take, std::memory_order_relaxed);
    }
    // An answer that goes on past the range is dropped here, with its connection. One that
    // ends with the range is read to its end first: libcurl may have handed over the last byte
    // before it saw the body end, and only a transfer it has finished keeps its connection.
    if (claim.finished && cursor_ < answer_end_) {
        return AttemptEnd::Done;
    }
    if (c_.scheduler.over_limit()) {
        return AttemptEnd::Yield;
    }
    return std::nullopt;
}

}  // namespace

std::expected<void, DownloadError> range_worker(RangeCoordinator& coordinator,
                                                RangeAssignment first, std::stop_token stop) {
    return Worker(coordinator, std::move(stop)).run(first);
}

}  // namespace quillo::engine
